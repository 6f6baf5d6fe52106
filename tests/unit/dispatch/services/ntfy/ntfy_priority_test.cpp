// A route's level reaches ntfy as its Priority header (5, 3, 2), unless the URL or a parameter sets one.
#include "dispatch/services/ntfy/ntfy.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "peers/service_peer.hpp"

namespace brimlet::services::ntfy::priority_test {
namespace {

using testpeers::SendNow;
using types::Priority;

class NtfyPriority : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() {
    Start({"ntfy.sh"});
    peer().Default(200, "", R"({"id":"x","time":1,"event":"message","topic":"t"})");
  }
};

TEST_F(NtfyPriority, LevelReachesTheHeaderUnlessTheURLOrAParameterSetsIt) {
  struct Case {
    std::string query;
    std::optional<Priority> level;
    types::Params entries;
    std::string want, after;
  } cases[] = {
      // Levels by name: Max is 5, Default 3, Low 2.
      {"", std::nullopt, {}, "Default", "Default"},
      {"", Priority::High, {}, "Max", "Default"},
      {"", Priority::Normal, {}, "Default", "Default"},
      {"", Priority::Low, {}, "Low", "Default"},
      {"?priority=4", Priority::Low, {}, "High", "High"},
      {"?Priority=default", Priority::High, {}, "Default", "Default"},
      // A parameter is kept by the service, as before.
      {"", Priority::High, {{"priority", "1"}}, "Min", "Min"},
  };
  for (const auto& c : cases) {
    auto s = Make("ntfy://ntfy.sh/t" + c.query);
    types::Params params = c.entries;
    params.priority = c.level;
    ASSERT_TRUE(SendNow(*s, "m", &params).ok()) << c.query;
    EXPECT_EQ(peer().Next().Header("Priority"), c.want) << c.query;
    ASSERT_TRUE(SendNow(*s, "m").ok()) << c.query;
    EXPECT_EQ(peer().Next().Header("Priority"), c.after) << c.query;
  }
}

}  // namespace
}  // namespace brimlet::services::ntfy::priority_test
