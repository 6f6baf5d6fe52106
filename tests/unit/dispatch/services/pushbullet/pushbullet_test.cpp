#include "base/async.hpp"
#include "dispatch/services/pushbullet/pushbullet.hpp"

#include <gtest/gtest.h>

#include "cli/docs.hpp"
#include "dispatch/router/router.hpp"
#include "peers/service_peer.hpp"

namespace brimlet::services::pushbullet {
namespace {

using Peer = brimlet::testpeers::ServicePeer;
using testpeers::SendNow;

constexpr const char* kHost = "api.pushbullet.com";
const std::string kToken = "o.abcdefghijklmnopqrstuvwxyz012345";
constexpr const char* kReply = R"({"active":true,"iden":"ujpah72o0","created":1.4e9,"type":"note","dismissed":false})";

std::string Push(const std::string& title, const std::string& body, const std::string& email = "",
                 const std::string& channel = "", const std::string& device = "") {
  return "{\n\"type\": \"note\",\n\"title\": \"" + title + "\",\n\"body\": \"" + body + "\",\n\"email\": \"" + email +
         "\",\n\"channel_tag\": \"" + channel + "\",\n\"device_iden\": \"" + device + "\"\n}";
}

// One TLS peer standing in for the Pushbullet API; it answers as a push was created.
class Pushbullet : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() {
    Start({kHost});
    peer().Default(200, "", kReply);
  }
  static std::unique_ptr<Service> Ready(const std::string& rest) { return Make("pushbullet://" + kToken + rest); }
};

TEST_F(Pushbullet, WithoutTargetsOnePushReachesAllDevices) {
  ASSERT_EQ(kToken.size(), 34u);
  auto s = Ready("");
  ASSERT_TRUE(SendNow(*s, "disk <full>").ok());
  auto r = peer().Next();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v2/pushes");
  EXPECT_EQ(r.Header("Host"), kHost);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Access-Token"), kToken);
  EXPECT_EQ(r.HeaderNames(),
            (std::vector<std::string>{"Access-Token", "Content-Length", "Content-Type", "Host", "User-Agent"}));
  EXPECT_EQ(r.body, Push("", R"(disk \u003cfull\u003e)"));
}

TEST_F(Pushbullet, OnePushPerTargetInOrder) {
  struct Case {
    std::string rest;
    std::vector<std::string> bodies;
  } cases[] = {
      {"/phone/someone@example.org/%23ops",
       {Push("", "m", "", "", "phone"), Push("", "m", "someone@example.org"), Push("", "m", "", "ops")}},
      // The channel as a fragment right after the token's slash: all devices, then the channel.
      {"/#ops", {Push("", "m"), Push("", "m", "", "ops")}},
      {"#ops", {Push("", "m"), Push("", "m", "", "ops")}},
      {"/phone#ops", {Push("", "m", "", "", "phone"), Push("", "m", "", "ops")}},
      {"/a//b", {Push("", "m", "", "", "a"), Push("", "m"), Push("", "m", "", "", "b")}},
  };
  for (const auto& c : cases) {
    auto s = Ready(c.rest);
    ASSERT_TRUE(SendNow(*s, "m").ok()) << c.rest;
    for (const auto& body : c.bodies) EXPECT_EQ(peer().Next().body, body) << c.rest;
  }
}

TEST(PushbulletTarget, KindFollowsTheForm) {
  struct Case {
    std::string target, email, channel, device;
  } cases[] = {
      {"someone@example.org", "someone@example.org", "", ""},
      {"x@y.", "x@y.", "", ""},
      {"@.", "@.", "", ""},
      {"#a@b.c", "#a@b.c", "", ""},
      {"a.b@c", "", "", "a.b@c"},
      {"a@\nb.c", "", "", "a@\nb.c"},
      {"a@\xff.c", "a@\xff.c", "", ""},
      {"#ops", "", "ops", ""},
      {"#", "", "", ""},
      {"phone", "", "", "phone"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    PushRequest p = NewNotePush("m", "t");
    p.SetTarget(c.target);
    EXPECT_EQ(std::tie(p.Email, p.ChannelTag, p.DeviceIden), std::tie(c.email, c.channel, c.device)) << c.target;
    EXPECT_EQ(std::tie(p.Type, p.Title, p.Body), std::make_tuple("note", "t", "m"));
  }
}

TEST_F(Pushbullet, TitleFromQueryAndParamsForOneSend) {
  auto s = Ready("?title=Build+failed");
  ASSERT_TRUE(SendNow(*s, "a").ok());
  EXPECT_EQ(peer().Next().body, Push("Build failed", "a"));
  types::Params params{{"title", "Other"}};
  ASSERT_TRUE(SendNow(*s, "b", &params).ok());
  EXPECT_EQ(peer().Next().body, Push("Other", "b"));
  ASSERT_TRUE(SendNow(*s, "c").ok());
  EXPECT_EQ(peer().Next().body, Push("Build failed", "c"));
  types::Params bad{{"message", "x"}};
  EXPECT_EQ(SendNow(*s, "d", &bad).text(), "message is not a valid config key [title]");
}

TEST_F(Pushbullet, FirstFailingTargetEndsTheSend) {
  auto s = Ready("/a/b/c");
  peer().Push(200, "", kReply);
  peer().Push(401, "Unauthorized",
              R"({"error":{"cat":"~(=^‥^)ノ","message":"Access token is missing or invalid.","type":"invalid_request"}})");
  Error err = SendNow(*s, "m");
  EXPECT_EQ(err.text(), "API error: Access token is missing or invalid.");
  ASSERT_NE(err.As<ErrorResponse>(), nullptr);
  EXPECT_EQ(err.As<ErrorResponse>()->ErrorData.Type, "invalid_request");
  EXPECT_EQ(peer().Next().body, Push("", "m", "", "", "a"));
  EXPECT_EQ(peer().Next().body, Push("", "m", "", "", "b"));
}

TEST_F(Pushbullet, OtherFailures) {
  auto s = Ready("");
  struct Case {
    int status;
    std::string reason, body, want;
  } cases[] = {
      {500, "Internal Server Error", "oops", "failed to push: got HTTP 500 Internal Server Error"},
      {400, "Bad Request", R"({"error":"flat"})", "failed to push: got HTTP 400 Bad Request"},
      {200, "", "", "failed to push: unexpected end of JSON input"},
      // A reply that does not fit reads as an error record without a message.
      {200, "", R"({"active":"yes"})", "API error: "},
  };
  for (const auto& c : cases) {
    peer().Push(c.status, c.reason, c.body);
    Error err = SendNow(*s, "m");
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(err.text().find(kToken), std::string::npos);
    peer().Next();
  }
}

TEST(PushbulletConfig, TransportFailureIsTheReasonOnly) {
  testpeers::ExpectTransportErrors<Service>(
      "pushbullet://" + kToken, kHost,
      {.refused = "failed to push: error sending payload: connection refused",
       .dropped = "failed to push: error sending payload: server closed the connection without a reply"});
}

TEST(PushbulletConfig, URLErrors) {
  testpeers::ExpectURLErrors<Config>({
      {"pushbullet://" + kToken.substr(1), "token has incorrect size"},
      {"pushbullet://" + kToken + "x", "token has incorrect size"},
      {"pushbullet://", "token has incorrect size"},
      {"pushbullet://short?foo=1", "token has incorrect size"},
      {"pushbullet://" + kToken + "?foo=1", "foo is not a valid config key [title]"},
      {"pushbullet://" + kToken + ":8080/x", ""},
  });
  testpeers::ExpectURLErrors<Service>({{"pushbullet://short", "token has incorrect size"}});
}

TEST(PushbulletConfig, GetURLRoundTrips) {
  const std::string base = "pushbullet://" + kToken;
  struct Case {
    std::string raw, want;
    std::vector<std::string> targets;
  } cases[] = {
      {base, base + "/?title=", {""}},
      {base + ":443/a/b@c.d/%23chan?title=T+1", base + "/a/b@c.d/%23chan?title=T+1", {"a", "b@c.d", "#chan"}},
      {base + "/a#chan", base + "/a/%23chan?title=", {"a", "#chan"}},
      {base + "?title=Brimlet+notification", base + "/?title=Brimlet+notification", {""}},
  };
  auto fields = [](const Config& c) { return std::tie(c.Token, c.Targets, c.Title); };
  for (const auto& c : cases) {
    testpeers::ExpectRoundTrips<Config>(fields, {{c.raw, c.want}});
    Config config;
    ASSERT_TRUE(config.SetURL(*url::Parse(c.raw)).ok()) << c.raw;
    EXPECT_EQ(config.Token, kToken);
    EXPECT_EQ(config.Targets, c.targets) << c.raw;
  }
}

TEST(PushbulletConfig, RegisteredAndDocumented) {
  testpeers::ExpectRegisteredAndDocumented<Service>("pushbullet", {"  title  default: \"Brimlet notification\"\n"});
}

}  // namespace
}  // namespace brimlet::services::pushbullet
