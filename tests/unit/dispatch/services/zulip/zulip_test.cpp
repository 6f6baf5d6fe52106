#include "base/async.hpp"
#include "dispatch/services/zulip/zulip.hpp"

#include <gtest/gtest.h>

#include "dispatch/router/router.hpp"
#include "peers/service_peer.hpp"

namespace brimlet::services::zulip {
namespace {

using Peer = brimlet::testpeers::ServicePeer;

constexpr const char* kHost = "zulip.brimlet.test";
const std::string kURL = std::string("zulip://bot%40example.org:s3cr%3At@") + kHost + "/?stream=ops&topic=alerts";

// One TLS peer for the suite, answering 200 unless a test queues something else.
class Zulip : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() { Start({"zulip.brimlet.test"}); }
};

TEST_F(Zulip, PostsTheFormWithBasicAuthentication) {
  auto s = Make(kURL);
  ASSERT_TRUE(async::RunSync(s->Send("disk full & 100% used", nullptr)).ok());
  auto r = peer().Next();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/messages");
  EXPECT_EQ(r.Header("Host"), kHost);
  EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
  // base64("bot@example.org:s3cr:t")
  EXPECT_EQ(r.Header("Authorization"), "Basic Ym90QGV4YW1wbGUub3JnOnMzY3I6dA==");
  EXPECT_EQ(r.HeaderNames(),
            (std::vector<std::string>{"Authorization", "Content-Length", "Content-Type", "Host", "User-Agent"}));
  EXPECT_EQ(r.body, "content=disk+full+%26+100%25+used&to=ops&topic=alerts&type=stream");
}

TEST_F(Zulip, WithoutTopicOrStreamTheFormSaysSo) {
  auto s = Make(std::string("zulip://bot:key@") + kHost);
  ASSERT_TRUE(async::RunSync(s->Send("x", nullptr)).ok());
  EXPECT_EQ(peer().Next().body, "content=x&to=&type=stream");
}

TEST_F(Zulip, ParamsChangeOneSendOnly) {
  auto s = Make(kURL);
  types::Params params{{"topic", "other"}, {"stream", "dev"}, {"title", "not read"}};
  ASSERT_TRUE(async::RunSync(s->Send("a", &params)).ok());
  EXPECT_EQ(peer().Next().body, "content=a&to=dev&topic=other&type=stream");
  types::Params clear{{"topic", ""}};
  ASSERT_TRUE(async::RunSync(s->Send("b", &clear)).ok());
  EXPECT_EQ(peer().Next().body, "content=b&to=ops&type=stream");
  ASSERT_TRUE(async::RunSync(s->Send("c", nullptr)).ok());
  EXPECT_EQ(peer().Next().body, "content=c&to=ops&topic=alerts&type=stream");
}

TEST_F(Zulip, TopicAndMessageLimits) {
  auto s = Make(kURL);
  std::string topic60;
  for (int i = 0; i < 60; ++i) topic60 += "\xc3\xa9";  // é
  types::Params ok{{"topic", topic60}};
  ASSERT_TRUE(async::RunSync(s->Send("a", &ok)).ok());
  peer().Next();
  types::Params tooLong{{"topic", topic60 + "e"}};
  EXPECT_EQ(async::RunSync(s->Send("a", &tooLong)).text(), "topic exceeds max length (60 characters): was 61 characters");

  ASSERT_TRUE(async::RunSync(s->Send(std::string(10000, 'm'), nullptr)).ok());
  EXPECT_EQ(peer().Next().body.size(), std::string("content=&to=ops&topic=alerts&type=stream").size() + 10000);
  EXPECT_EQ(async::RunSync(s->Send(std::string(10001, 'm'), nullptr)).text(), "message exceeds max size (10000 bytes): was 10001 bytes");
  EXPECT_EQ(peer().Pending(), 0u);
}

TEST_F(Zulip, InvalidUTF8AndNulAreDelivered) {
  auto s = Make(kURL);
  ASSERT_TRUE(async::RunSync(s->Send(std::string("a\xff\0b", 4), nullptr)).ok());
  EXPECT_EQ(peer().Next().body, "content=a%FF%00b&to=ops&topic=alerts&type=stream");
}

TEST_F(Zulip, StatusOtherThan200Fails) {
  auto s = Make(kURL);
  struct Case {
    int status;
    std::string reason, want;
  } cases[] = {
      {401, "Unauthorized", "failed to send zulip message: response status code 401 Unauthorized"},
      {204, "", "failed to send zulip message: response status code 204 No Content"},
      {400, "Bad Request", "failed to send zulip message: response status code 400 Bad Request"},
  };
  for (const auto& c : cases) {
    peer().Push(c.status, c.reason, R"({"result":"error","msg":"nope"})");
    EXPECT_EQ(async::RunSync(s->Send("a", nullptr)).text(), c.want);
    peer().Next();
  }
}

TEST(ZulipConfig, TransportFailureKeepsCredentialsOut) {
  testpeers::ExpectTransportErrors<Service>(
      kURL, kHost,
      {.refused = "failed to send zulip message: connection refused",
       .dropped = "failed to send zulip message: server closed the connection without a reply"});
}

TEST_F(Zulip, PortInTheURLDoesNotReachTheRequest) {
  auto s = Make(std::string("zulip://bot:key@") + kHost + ":8443/?stream=s");
  ASSERT_TRUE(async::RunSync(s->Send("a", nullptr)).ok());
  EXPECT_EQ(peer().Next().Header("Host"), kHost);
}

TEST(ZulipConfig, URLErrors) {
  testpeers::ExpectURLErrors<Config>({
      {"zulip://zulip.example.org", "missing Bot mail address"},
      {"zulip://:key@zulip.example.org", "missing Bot mail address"},
      {"zulip://bot@zulip.example.org", "missing API key"},
      {"zulip://bot:key@", "missing Zulip host"},
      {"zulip://bot:key@:443", "missing Zulip host"},
      {"zulip://bot:@zulip.example.org", ""},
  });
}

TEST(ZulipConfig, GetURLRoundTrips) {
  auto fields = [](const Config& c) { return std::tie(c.BotMail, c.BotKey, c.Host, c.Stream, c.Topic); };
  testpeers::ExpectRoundTrips<Config>(fields, {
      {"zulip://bot%40example.org:k%2Fy@zulip.example.org:8443/?topic=t+1&stream=s&title=x",
       "zulip://bot%40example.org:k%2Fy@zulip.example.org?stream=s&topic=t+1"},
      {"zulip://bot:@h", "zulip://bot:@h"},
      {"zulip://bot:k@h?stream=s", "zulip://bot:k@h?stream=s"},
  });
  Config config;
  ASSERT_TRUE(config.SetURL(*url::Parse("zulip://bot%40example.org:k@zulip.example.org:8443/")).ok());
  EXPECT_EQ(getAPIURL(config).String(), "https://bot%40example.org:k@zulip.example.org/api/v1/messages");
}

TEST(ZulipConfig, RegisteredAndDocumented) {
  testpeers::ExpectRegisteredAndDocumented<Service>("zulip", {"  topic (alias title)  default: \"\"\n"});
  std::vector<std::string> names;
  auto fields = *router::FieldsOf("zulip");
  for (const auto& f : fields) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"BotMail", "BotKey", "Host", "Stream", "Topic"}));
  EXPECT_EQ(fields[4].Keys, (std::vector<std::string>{"topic", "title"}));
}

}  // namespace
}  // namespace brimlet::services::zulip
