#include "dispatch/services/join/join.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "peers/service_peer.hpp"

namespace brimlet::services::join::priority_test {
namespace {

using testpeers::SendNow;
using types::Priority;

class JoinPriority : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() { Start({"joinjoaomgcd.appspot.com"}); }
};

// The request's target, with "priority" only when given.
std::string Target(const std::string& priority) {
  std::string query = "apikey=k&deviceIds=d";
  if (!priority.empty()) query += "&priority=" + priority;
  return "/_ah/api/messaging/v1/sendPush?" + query + "&text=m";
}

// Each case: a fresh service, one send with params, then one without, which the level must not reach.
TEST_F(JoinPriority, LevelReachesTheQueryUnlessTheURLSetsIt) {
  struct Case {
    std::string query;
    std::optional<Priority> level;
    std::string want, after;
  } cases[] = {
      {"", std::nullopt, "", ""},
      {"", Priority::Low, "-1", ""},
      {"", Priority::Normal, "0", ""},
      {"", Priority::High, "2", ""},
      {"&priority=1", std::nullopt, "1", "1"},
      {"&priority=-2", Priority::High, "-2", "-2"},
      // The URL's own setting counts however it is written, the default value included.
      {"&PRIORITY=1", Priority::Low, "1", "1"},
      {"&priority=0", Priority::High, "0", "0"},
  };
  for (const auto& c : cases) {
    const std::string label = c.query + " level " + (c.level ? std::string(types::String(*c.level)) : "none");
    auto s = Make("join://:k@join?devices=d" + c.query);
    types::Params params;
    params.priority = c.level;
    ASSERT_TRUE(SendNow(*s, "m", &params).ok()) << label;
    EXPECT_EQ(peer().Next().target, Target(c.want)) << label;
    ASSERT_TRUE(SendNow(*s, "m").ok()) << label;
    EXPECT_EQ(peer().Next().target, Target(c.after)) << label;
  }
  // Read back, the URL keeps its own setting, the default value included.
  for (const std::string query : {"&priority=0", "&priority=2"}) {
    Config config;
    ASSERT_TRUE(config.SetURL(*url::Parse("join://:k@join?devices=d" + query)).ok()) << query;
    Config back;
    ASSERT_TRUE(back.SetURL(config.GetURL()).ok()) << query;
    EXPECT_TRUE(back.priorityInURL) << query;
    EXPECT_EQ(back.Priority, config.Priority) << query;
  }
}

}  // namespace
}  // namespace brimlet::services::join::priority_test
