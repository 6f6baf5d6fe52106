#include "base/async.hpp"
#include "dispatch/services/join/join.hpp"

#include <gtest/gtest.h>

#include "cli/docs.hpp"
#include "dispatch/router/router.hpp"
#include "peers/service_peer.hpp"

namespace brimlet::services::join {
namespace {

using Peer = brimlet::testpeers::ServicePeer;
using testpeers::SendNow;

constexpr const char* kHost = "joinjoaomgcd.appspot.com";
constexpr const char* kPath = "/_ah/api/messaging/v1/sendPush?";

// One TLS peer standing in for the Join API; it answers 200.
class Join : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() { Start({kHost}); }
};

TEST_F(Join, OnePostWithEverythingInTheQuery) {
  auto s = Make("join://Token:k%2By@join?devices=phone,tablet&title=Build&icon=https://i.example/a.png");
  ASSERT_TRUE(SendNow(*s, "disk full & 100% \xc3\xa9t\xc3\xa9").ok());
  auto r = peer().Next();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, std::string(kPath) +
                          "apikey=k%2By&deviceIds=phone%2Ctablet&icon=https%3A%2F%2Fi.example%2Fa.png"
                          "&text=disk+full+%26+100%25+%C3%A9t%C3%A9&title=Build");
  EXPECT_EQ(r.Header("Host"), kHost);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  EXPECT_EQ(r.Header("Content-Length"), "0");
  EXPECT_EQ(r.HeaderNames(), (std::vector<std::string>{"Content-Length", "Content-Type", "Host", "User-Agent"}));
  EXPECT_EQ(r.body, "");
}

TEST_F(Join, TitleAndIconFromURLOrParams) {
  struct Case {
    std::string query;
    types::Params params;
    std::string want, withoutParams;
  } cases[] = {
      {"", {}, "apikey=k&deviceIds=d&text=m", "apikey=k&deviceIds=d&text=m"},
      {"&title=T&icon=I", {}, "apikey=k&deviceIds=d&icon=I&text=m&title=T", "apikey=k&deviceIds=d&icon=I&text=m&title=T"},
      {"&title=T&icon=I", {{"title", ""}}, "apikey=k&deviceIds=d&icon=I&text=m",
       "apikey=k&deviceIds=d&icon=I&text=m&title=T"},
      {"&title=T", {{"title", "P"}, {"icon", "Q"}, {"other", "ignored"}}, "apikey=k&deviceIds=d&icon=Q&text=m&title=P",
       "apikey=k&deviceIds=d&text=m&title=T"},
  };
  for (auto& c : cases) {
    auto s = Make("join://:k@x?devices=d" + c.query);
    ASSERT_TRUE(SendNow(*s, "m", &c.params).ok()) << c.query;
    EXPECT_EQ(peer().Next().target, kPath + c.want) << c.query;
    // Params change that send only.
    ASSERT_TRUE(SendNow(*s, "m").ok()) << c.query;
    EXPECT_EQ(peer().Next().target, kPath + c.withoutParams) << c.query;
  }
}

TEST_F(Join, StatusOtherThan200Fails) {
  auto s = Make("join://:secret-key@join?devices=a,b");
  struct Case {
    int status;
    std::string reason, want;
  } cases[] = {
      {401, "Unauthorized", R"(failed to send notification to join devices "a,b", response status "401 Unauthorized")"},
      {204, "", R"(failed to send notification to join devices "a,b", response status "204 No Content")"},
      {200, "", ""},
  };
  for (const auto& c : cases) {
    peer().Push(c.status, c.reason, "{\"success\":false}");
    EXPECT_EQ(SendNow(*s, "m").text(), c.want);
    peer().Next();
  }
}

TEST(JoinConfig, TransportFailureIsTheReasonOnly) {
  testpeers::ExpectTransportErrors<Service>(
      "join://:secret-key@join?devices=a", kHost,
      {.refused = "connection refused", .dropped = "server closed the connection without a reply"});
}

TEST(JoinConfig, URLErrors) {
  testpeers::ExpectURLErrors<Config>({
      {"join://join", "devices missing from config URL"},
      {"join://:key@join", "devices missing from config URL"},
      {"join://join?devices=a", "API key missing from config URL"},
      {"join://user@join?devices=a", "API key missing from config URL"},
      {"join://:key@join?devices=a&foo=1", "foo is not a valid config key [devices icon priority title]"},
      {"join://?foo=1", "foo is not a valid config key [devices icon priority title]"},
      {"join://:key@?devices=", ""},
  });
}

TEST(JoinConfig, GetURLRoundTrips) {
  auto fields = [](const Config& c) { return std::tie(c.APIKey, c.Devices, c.Title, c.Icon); };
  testpeers::ExpectRoundTrips<Config>(fields, {
      {"join://:key@join?devices=a", "join://Token:key@join?devices=a"},
      {"join://u:k%2Fy@anyhost:99/path?devices=a,b&title=T+1&icon=https://i/x.png",
       "join://Token:k%2Fy@join?devices=a%2Cb&icon=https%3A%2F%2Fi%2Fx.png&title=T+1"},
      {"join://:key@join?devices=", "join://Token:key@join?devices="},
  });
}

TEST(JoinConfig, RegisteredAndDocumented) {
  testpeers::ExpectRegisteredAndDocumented<Service>("join", {
      "  devices  required\n      Comma separated list of device IDs\n",
      "  icon  default: \"\"\n      Icon URL\n",
  });
}

}  // namespace
}  // namespace brimlet::services::join
