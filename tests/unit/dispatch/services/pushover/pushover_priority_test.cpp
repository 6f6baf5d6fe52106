// A route's level reaches Pushover as its priority field (1, 0, -1), unless the URL or a parameter sets one.
#include "dispatch/services/pushover/pushover.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "peers/service_peer.hpp"

namespace brimlet::services::pushover::priority_test {
namespace {

using testpeers::SendNow;
using types::Priority;

class PushoverPriority : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() {
    Start({"api.pushover.net"});
    peer().Default(200, "", R"({"status":1})");
  }
};

std::string PriorityOf(const testpeers::PeerRequest& r) { return url::ParseQuery(r.body).Get("priority"); }

TEST_F(PushoverPriority, LevelReachesTheFormUnlessTheURLOrAParameterSetsIt) {
  struct Case {
    std::string query;
    std::optional<Priority> level;
    types::Params entries;
    std::string want, after;
  } cases[] = {
      {"", std::nullopt, {}, "0", "0"},
      {"", Priority::High, {}, "1", "0"},
      {"", Priority::Normal, {}, "0", "0"},
      {"", Priority::Low, {}, "-1", "0"},
      {"&priority=-2", Priority::High, {}, "-2", "-2"},
      {"&PRIORITY=0", Priority::High, {}, "0", "0"},
  };
  for (const auto& c : cases) {
    auto s = Make("pushover://:t@u?devices=d" + c.query);
    types::Params params = c.entries;
    params.priority = c.level;
    ASSERT_TRUE(SendNow(*s, "m", &params).ok()) << c.query;
    EXPECT_EQ(PriorityOf(peer().Next()), c.want) << c.query;
    ASSERT_TRUE(SendNow(*s, "m").ok()) << c.query;
    EXPECT_EQ(PriorityOf(peer().Next()), c.after) << c.query;
  }
}

}  // namespace
}  // namespace brimlet::services::pushover::priority_test
