#include "dispatch/services/gotify/gotify.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "peers/service_peer.hpp"

namespace brimlet::services::gotify::priority_test {
namespace {

using testpeers::SendNow;
using types::Priority;

constexpr const char* kHost = "gotify.brimlet.test";

class GotifyPriority : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() {
    Start({kHost});
    peer().Default(200, "", R"({"id":1,"appid":1,"message":"m","title":"t","priority":0,"date":""})");
  }
};

std::string Body(int priority) {
  return "{\n\"message\": \"m\",\n\"title\": \"Brimlet notification\",\n\"priority\": " + std::to_string(priority) +
         "\n}";
}

// Each case: a fresh service, one send with params, then one without, which the level must not reach.
TEST_F(GotifyPriority, LevelReachesTheServerUnlessTheURLOrAnEntrySetsIt) {
  struct Case {
    std::string query;
    std::optional<Priority> level;
    types::Params entries;
    int want, after;
  } cases[] = {
      {"", std::nullopt, {}, 0, 0},
      {"", Priority::Low, {}, 2, 0},
      {"", Priority::Normal, {}, 5, 0},
      {"", Priority::High, {}, 8, 0},
      {"?priority=3", std::nullopt, {}, 3, 3},
      {"?priority=3", Priority::High, {}, 3, 3},
      // The URL's own setting counts however it is written, the default value included.
      {"?PRIORITY=1", Priority::Low, {}, 1, 1},
      {"?priority=0", Priority::High, {}, 0, 0},
      // An entry of the params still sets it, and keeps it, as before.
      {"", Priority::High, {{"priority", "4"}}, 4, 4},
      {"?priority=3", Priority::Low, {{"Priority", "6"}}, 6, 6},
  };
  for (const auto& c : cases) {
    const std::string label = c.query + " level " + (c.level ? std::string(types::String(*c.level)) : "none");
    auto s = Make(std::string("gotify://") + kHost + "/AbcDEF-123_x.yz" + c.query);
    types::Params params = c.entries;
    params.priority = c.level;
    ASSERT_TRUE(SendNow(*s, "m", &params).ok()) << label;
    EXPECT_EQ(peer().Next().body, Body(c.want)) << label;
    ASSERT_TRUE(SendNow(*s, "m").ok()) << label;
    EXPECT_EQ(peer().Next().body, Body(c.after)) << label;
  }
}

}  // namespace
}  // namespace brimlet::services::gotify::priority_test
