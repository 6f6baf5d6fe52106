#include "dispatch/services/mattermost/mattermost.hpp"

#include <gtest/gtest.h>

#include "base/async.hpp"
#include "dispatch/send.hpp"
#include "cli/docs.hpp"
#include "dispatch/router/router.hpp"
#include "peers/webhooks.hpp"

namespace brimlet::services::mattermost {
namespace {

using namespace webhooktest;

constexpr const char* kHost = "chat.example.com";

class Mattermost : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() { Start({kHost}); }
};

TEST_F(Mattermost, PostsToTheHookWithTheConfiguredOverrides) {
  struct Case {
    std::string raw, body;
  } cases[] = {
      {"mattermost://chat.example.com/T0k", R"({"text":"a \u003cb\u003e \u0026 c"})"},
      // The port never reaches the request: always the default HTTPS port.
      {"mattermost://bot@chat.example.com:8065/T0k/town-square?icon=https://i.example/x.png&title=T",
       R"({"text":"a \u003cb\u003e \u0026 c","username":"bot","channel":"town-square","icon_url":"https://i.example/x.png"})"},
      {"mattermost://chat.example.com/T0k/?icon_emoji=ghost", R"({"text":"a \u003cb\u003e \u0026 c","icon_emoji":"ghost"})"},
      {"mattermost://chat.example.com/T0k/ch/extra?ICON_URL=http-less", R"({"text":"a \u003cb\u003e \u0026 c","channel":"ch","icon_emoji":"http-less"})"},
  };
  for (const auto& c : cases) {
    auto s = Make(c.raw);
    ASSERT_TRUE(SendNow(*s, "a <b> & c").ok()) << c.raw;
    auto r = peer().Next();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/hooks/T0k") << c.raw;
    EXPECT_EQ(r.Header("Host"), kHost);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.body) << c.raw;
  }
}

TEST_F(Mattermost, ParamsChangeTheStoredConfiguration) {
  auto s = Make("mattermost://chat.example.com/T0k");
  types::Params params{{"icon", ":tada:"}, {"title", "not sent"}};
  ASSERT_TRUE(SendNow(*s, "x", &params).ok());
  EXPECT_EQ(peer().Next().body, R"({"text":"x","icon_emoji":":tada:"})");
  ASSERT_TRUE(SendNow(*s, "y").ok());  // the icon stays
  EXPECT_EQ(peer().Next().body, R"({"text":"y","icon_emoji":":tada:"})");
  // Only query keys are accepted; nothing is posted.
  for (const char* key : {"username", "channel", "message"}) {
    types::Params bad{{key, "v"}};
    EXPECT_EQ(SendNow(*s, "z", &bad).text(), std::string(key) + " is not a valid config key [icon icon_emoji icon_url title]");
  }
}

TEST_F(Mattermost, OnlyStatus200Succeeds) {
  auto s = Make("mattermost://chat.example.com/T0k");
  struct Case {
    int status;
    std::string reason, want;
  } cases[] = {
      {400, "Bad Request", "failed to send notification to service, response status code 400 Bad Request"},
      {201, "", "failed to send notification to service, response status code 201 Created"},
      {500, "Oops", "failed to send notification to service, response status code 500 Oops"},
  };
  for (const auto& c : cases) {
    peer().Push(c.status, c.reason, std::string(2 << 20, 'x'));
    EXPECT_EQ(SendNow(*s, "x").text(), c.want);
    peer().Next();
  }
}

TEST(MattermostConfig, TransportFailureIsTheReasonOnly) {
  ExpectTransportErrors<Service>(
      "mattermost://chat.example.com/S3cret", kHost,
      {.refused = "connection refused",
       .dropped = "server closed the connection without a reply"});
}

TEST(MattermostConfig, URLErrors) {
  const std::string few =
      "the apiURL does not include enough arguments, either provide 1 or 3 arguments (they may be empty)";
  testpeers::ExpectURLErrors<Service>({
      {"mattermost://chat.example.com", few},
      {"mattermost://chat.example.com/", few},
      {"mattermost://chat.example.com/?icon=x", few},
      {"mattermost://chat.example.com/t?nope=1", "nope is not a valid config key [icon icon_emoji icon_url title]"},
      {"mattermost://chat.example.com//", ""},  // an empty token is accepted
  });
}

TEST(MattermostConfig, GetURLRoundTrips) {
  auto fields = [](const Config& c) { return std::tie(c.UserName, c.Icon, c.Title, c.Channel, c.Host, c.Token); };
  testpeers::ExpectRoundTrips<Config>(fields, {
      {"mattermost://h/t", "mattermost://h/t"},
      {"mattermost://h:8065/t/", "mattermost://h/t"},
      {"mattermost://u:pw@h/t/c/more?icon_emoji=e&title=A+B", "mattermost://u@h/t/c?icon=e&title=A+B"},
      {"mattermost://h/t?icon_url=https://x/i.png", "mattermost://h/t?icon=https%3A%2F%2Fx%2Fi.png"},
  });
  Config c;
  ASSERT_TRUE(c.SetURL(*url::Parse("mattermost://h:1/t")).ok());
  EXPECT_EQ(buildURL(c), "https://h/hooks/t");
}

TEST(MattermostConfig, RegisteredAndDocumented) {
  // Through the dispatcher: the URL is refused before any request.
  EXPECT_EQ(async::RunSync(brimlet::Send("mattermost://h", "x")).text(), "the apiURL does not include enough arguments, either provide 1 or 3 arguments (they may be empty)");
  testpeers::ExpectRegisteredAndDocumented<Service>(
      "Mattermost",
      {"icon (alias icon_emoji, icon_url)", "Use emoji or URL as icon (based on presence of http(s):// prefix)"});
}

}  // namespace
}  // namespace brimlet::services::mattermost
