#include "dispatch/services/bark/bark.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "peers/service_peer.hpp"

namespace brimlet::services::bark::priority_test {
namespace {

using testpeers::SendNow;
using types::Priority;

constexpr const char* kHost = "api.day.app";

class BarkPriority : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() {
    Start({kHost});
    peer().Default(200, "", R"({"code":200,"message":"success","timestamp":1700000000})");
  }
};

// The push's body, with "level" only when given.
std::string Body(const std::string& level) {
  std::string body = "{\n\"body\": \"m\",\n\"device_key\": \"k\",\n\"title\": \"\",\n\"badge\": 0";
  if (!level.empty()) body += ",\n\"level\": \"" + level + "\"";
  return body + "\n}";
}

// Each case: a fresh service, one send with params, then one without, which the level must not reach.
TEST_F(BarkPriority, LevelReachesThePushUnlessTheURLOrAnEntrySetsIt) {
  struct Case {
    std::string query;
    std::optional<Priority> level;
    types::Params entries;
    std::string want, after;
  } cases[] = {
      {"", std::nullopt, {}, "", ""},
      {"", Priority::Low, {}, "passive", ""},
      {"", Priority::Normal, {}, "active", ""},
      {"", Priority::High, {}, "timeSensitive", ""},
      {"?level=critical", std::nullopt, {}, "critical", "critical"},
      {"?level=passive", Priority::High, {}, "passive", "passive"},
      // The URL's own setting counts however it is written, an empty one included.
      {"?Level=active", Priority::Low, {}, "active", "active"},
      {"?level=", Priority::High, {}, "", ""},
      // An entry of the params still sets it, and keeps it, as other entries do.
      {"", Priority::High, {{"level", "passive"}}, "passive", "passive"},
      {"?level=active", Priority::Low, {{"LEVEL", "timeSensitive"}}, "timeSensitive", "timeSensitive"},
  };
  for (const auto& c : cases) {
    const std::string label = c.query + " level " + (c.level ? std::string(types::String(*c.level)) : "none");
    auto s = Make("bark://:k@api.day.app" + c.query);
    types::Params params = c.entries;
    params.priority = c.level;
    ASSERT_TRUE(SendNow(*s, "m", &params).ok()) << label;
    EXPECT_EQ(peer().Next().body, Body(c.want)) << label;
    ASSERT_TRUE(SendNow(*s, "m").ok()) << label;
    EXPECT_EQ(peer().Next().body, Body(c.after)) << label;
  }
}

}  // namespace
}  // namespace brimlet::services::bark::priority_test
