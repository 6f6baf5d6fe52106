#include "dispatch/services/rocketchat/rocketchat.hpp"

#include <gtest/gtest.h>

#include "base/async.hpp"
#include "dispatch/send.hpp"
#include "cli/docs.hpp"
#include "dispatch/router/router.hpp"
#include "peers/webhooks.hpp"

namespace brimlet::services::rocketchat {
namespace {

using namespace webhooktest;

constexpr const char* kHost = "rc.example.com";

class RocketChat : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() { Start({kHost}); }
};

TEST_F(RocketChat, PostsToTheHookWithUserAndChannel) {
  struct Case {
    std::string raw;
    int port;
    std::string host, body;
  } cases[] = {
      {"rocketchat://rc.example.com:3000/A1/B2", 3000, "rc.example.com:3000", R"({"text":"hi \u0026 bye"})"},
      {"rocketchat://bot@rc.example.com/A1/B2/general", 443, kHost,
       R"({"text":"hi \u0026 bye","username":"bot","channel":"#general"})"},
      {"rocketchat://rc.example.com/A1/B2/@alice", 443, kHost, R"({"text":"hi \u0026 bye","channel":"@alice"})"},
      {"rocketchat://rc.example.com/A1/B2/#ops", 443, kHost, R"({"text":"hi \u0026 bye","channel":"#ops"})"},
      {"rocketchat://rc.example.com/A1/B2/x#ops", 443, kHost, R"({"text":"hi \u0026 bye","channel":"#ops"})"},
      {"rocketchat://rc.example.com/A1/B2#ops", 443, kHost, R"({"text":"hi \u0026 bye"})"},
      {"rocketchat://rc.example.com/A1/B2/", 443, kHost, R"({"text":"hi \u0026 bye","channel":"#"})"},
      {"rocketchat://rc.example.com/A1/B2?channel=q&username=q", 443, kHost, R"({"text":"hi \u0026 bye"})"},
  };
  for (const auto& c : cases) {
    auto s = Make(c.raw, "", c.port);
    ASSERT_TRUE(SendNow(*s, "hi & bye").ok()) << c.raw;
    auto r = peer().Next();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/hooks/A1/B2") << c.raw;
    EXPECT_EQ(r.Header("Host"), c.host) << c.raw;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.body) << c.raw;
  }
}

TEST_F(RocketChat, ParamsOverrideUserAndChannelForOneSend) {
  auto s = Make("rocketchat://bot@rc.example.com/A1/B2/general");
  types::Params params{{"username", "ci"}, {"channel", "@bob"}, {"title", "ignored"}, {"other", "ignored"}};
  ASSERT_TRUE(SendNow(*s, "x", &params).ok());
  EXPECT_EQ(peer().Next().body, R"({"text":"x","username":"ci","channel":"@bob"})");
  types::Params clear{{"channel", ""}};
  ASSERT_TRUE(SendNow(*s, "x", &clear).ok());
  EXPECT_EQ(peer().Next().body, R"({"text":"x","username":"bot"})");
  ASSERT_TRUE(SendNow(*s, "x").ok());
  EXPECT_EQ(peer().Next().body, R"({"text":"x","username":"bot","channel":"#general"})");
}

TEST_F(RocketChat, StatusOtherThan200CarriesTheBody) {
  auto s = Make("rocketchat://rc.example.com/A1/B2");
  const std::string huge(900 << 10, 'z');  // large, but under the client's 1 MiB cap
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {403, R"({"success":false})", R"(notification failed: 403 {"success":false})"},
      {204, "", "notification failed: 204 "},
      {502, huge, "notification failed: 502 " + huge},
  };
  for (const auto& c : cases) {
    peer().Push(c.status, "", c.body);
    EXPECT_EQ(SendNow(*s, "x").text(), c.want);
    peer().Next();
  }
}

TEST(RocketChatConfig, TransportFailureNamesHostAndPortOnly) {
  const std::string raw = "rocketchat://rc.example.com/S3cretA/S3cretB";
  ExpectTransportErrors<Service>(
      raw, kHost,
      {.refused = "Error while posting to URL: connection refused\nHOST: rc.example.com\nPORT: ",
       .dropped = "Error while posting to URL: server closed the connection without a reply\nHOST: rc.example.com\nPORT: "});
  // The transport error stays reachable as the cause.
  Error err;
  auto s = Ready<Service>(raw, RefusedClient(kHost), &err);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(SendNow(*s, "x").cause().text(), "connection refused");
}

TEST(RocketChatConfig, URLErrors) {
  const std::string few = "the apiURL does not include enough arguments";
  testpeers::ExpectURLErrors<Service>({
      {"rocketchat://h", few}, {"rocketchat://h/", few}, {"rocketchat://h/a", few}, {"rocketchat://h/a#b", few},
      {"rocketchat://h/a/", ""}, {"rocketchat://h/a/b?nope=1", ""},  // query keys are not read
  });
}

TEST(RocketChatConfig, GetURLRoundTrips) {
  auto fields = [](const Config& c) { return std::tie(c.Host, c.Port, c.TokenA, c.TokenB); };
  testpeers::ExpectRoundTrips<Config>(fields, {
      {"rocketchat://h:3000/a/b", "rocketchat://h:3000/a/b"},
      {"rocketchat://h/a/b", "rocketchat://h:/a/b"},
      {"rocketchat://u@h:1/a/b/general?x=1#frag", "rocketchat://h:1/a/b"},
      {"rocketchat://[::1]:3000/a/b", "rocketchat://[::1]:3000/a/b"},
  });
  Config c;
  ASSERT_TRUE(c.SetURL(*url::Parse("rocketchat://h:3000/a/b")).ok());
  EXPECT_EQ(buildURL(c), "https://h:3000/hooks/a/b");
  c.Port.clear();
  EXPECT_EQ(buildURL(c), "https://h/hooks/a/b");
}

TEST(RocketChatConfig, RegisteredAndDocumented) {
  // Through the dispatcher: the URL is refused before any request.
  EXPECT_EQ(async::RunSync(brimlet::Send("rocketchat://h/a", "x")).text(), "the apiURL does not include enough arguments");
  testpeers::ExpectRegisteredAndDocumented<Service>("rocketchat", {"TokenA"});
}

}  // namespace
}  // namespace brimlet::services::rocketchat
