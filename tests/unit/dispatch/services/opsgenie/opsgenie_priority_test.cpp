#include "dispatch/services/opsgenie/opsgenie.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "peers/service_peer.hpp"

namespace brimlet::services::opsgenie::priority_test {
namespace {

using testpeers::SendNow;
using types::Priority;

constexpr const char* kHost = "api.opsgenie.com";

class OpsGeniePriority : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() {
    Start({kHost});
    peer().Default(202, "", R"({"result":"Request will be processed","took":0.1,"requestId":"r"})");
  }
};

// The alert's body, with "priority" only when given.
std::string Body(const std::string& priority) {
  if (priority.empty()) return R"({"message":"m"})";
  return R"({"message":"m","priority":")" + priority + R"("})";
}

// Each case: a fresh service, one send with params, then one without, which the level must not reach.
TEST_F(OpsGeniePriority, LevelReachesTheAlertUnlessTheURLOrAnEntrySetsIt) {
  struct Case {
    std::string query;
    std::optional<Priority> level;
    types::Params entries;
    std::string want, after;
  } cases[] = {
      {"", std::nullopt, {}, "", ""},
      {"", Priority::Low, {}, "P5", ""},
      {"", Priority::Normal, {}, "P3", ""},
      {"", Priority::High, {}, "P1", ""},
      {"?priority=P2", std::nullopt, {}, "P2", "P2"},
      {"?priority=P2", Priority::High, {}, "P2", "P2"},
      // The URL's own setting counts however it is written, an empty one included.
      {"?Priority=P4", Priority::High, {}, "P4", "P4"},
      {"?priority=", Priority::High, {}, "", ""},
      // An entry of the params still sets it for its alert alone, as before.
      {"", Priority::High, {{"priority", "P4"}}, "P4", ""},
      {"?priority=P2", Priority::Low, {{"PRIORITY", "P1"}}, "P1", "P2"},
  };
  for (const auto& c : cases) {
    const std::string label = c.query + " level " + (c.level ? std::string(types::String(*c.level)) : "none");
    auto s = Make("opsgenie://api.opsgenie.com/k" + c.query);
    types::Params params = c.entries;
    params.priority = c.level;
    ASSERT_TRUE(SendNow(*s, "m", &params).ok()) << label;
    EXPECT_EQ(peer().Next().body, Body(c.want)) << label;
    ASSERT_TRUE(SendNow(*s, "m").ok()) << label;
    EXPECT_EQ(peer().Next().body, Body(c.after)) << label;
  }
}

}  // namespace
}  // namespace brimlet::services::opsgenie::priority_test
