#include "base/async.hpp"
#include "dispatch/services/googlechat/googlechat.hpp"

#include <gtest/gtest.h>

#include "dispatch/router/router.hpp"
#include "peers/service_peer.hpp"

namespace brimlet::services::googlechat {
namespace {

using Peer = brimlet::testpeers::ServicePeer;

constexpr const char* kHook = "chat.googleapis.com/v1/spaces/AAAA/messages?key=K3y&token=T0k%3D";

Service Ready(const http::Client& client, const std::string& rawURL, Error* err) {
  Service s;
  s.SetHTTPClient(client);
  *err = async::RunSync(s.Initialize(*url::Parse(rawURL), nullptr));
  return s;
}

TEST(GoogleChat, PostsTheTextToTheWebhookForBothSchemes) {
  Peer peer(true, {"chat.googleapis.com"});
  for (std::string scheme : {"googlechat", "hangouts"}) {
    Error err;
    Service s = Ready(peer.ClientFor("chat.googleapis.com"), scheme + "://" + kHook, &err);
    ASSERT_TRUE(err.ok()) << err.text();
    types::Params params{{"title", "ignored"}};
    ASSERT_TRUE(async::RunSync(s.Send("Build <1> & done\nline 2", &params)).ok());
    auto r = peer.Next();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/spaces/AAAA/messages?key=K3y&token=T0k%3D");
    EXPECT_EQ(r.Header("Host"), "chat.googleapis.com");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.HeaderNames(), (std::vector<std::string>{"Content-Length", "Content-Type", "Host", "User-Agent"}));
    EXPECT_EQ(r.body, R"({"text":"Build \u003c1\u003e \u0026 done\nline 2"})");
  }
}

TEST(GoogleChat, MissingTokenIsSentEmpty) {
  Peer peer(true, {"chat.googleapis.com"});
  Error err;
  Service s = Ready(peer.ClientFor("chat.googleapis.com"), "googlechat://chat.googleapis.com/v1/spaces/B/messages?key=k",
                    &err);
  ASSERT_TRUE(err.ok());
  ASSERT_TRUE(async::RunSync(s.Send("hi", nullptr)).ok());
  EXPECT_EQ(peer.Next().target, "/v1/spaces/B/messages?key=k&token=");
}

TEST(GoogleChat, InvalidUTF8AndNulAreDelivered) {
  Peer peer(true, {"chat.googleapis.com"});
  Error err;
  Service s = Ready(peer.ClientFor("chat.googleapis.com"), std::string("googlechat://") + kHook, &err);
  ASSERT_TRUE(async::RunSync(s.Send(std::string("a\xff\0b", 4), nullptr)).ok());
  EXPECT_EQ(peer.Next().body, R"({"text":"a\ufffd\u0000b"})");
}

TEST(GoogleChat, StatusOutside2xxFails) {
  Peer peer(true, {"chat.googleapis.com"});
  Error err;
  Service s = Ready(peer.ClientFor("chat.googleapis.com"), std::string("googlechat://") + kHook, &err);
  peer.Push(204);
  EXPECT_TRUE(async::RunSync(s.Send("a", nullptr)).ok());
  peer.Push(400, "", R"({"error":"bad"})");
  EXPECT_EQ(async::RunSync(s.Send("a", nullptr)).text(), "Google Chat API notification returned 400 HTTP status code");
  peer.Push(302, "Found");  // no Location: the final answer
  EXPECT_EQ(async::RunSync(s.Send("a", nullptr)).text(), "Google Chat API notification returned 302 HTTP status code");
}

TEST(GoogleChat, TransportFailureGivesTheReasonOnly) {
  testpeers::ExpectTransportErrors<Service>(
      std::string("googlechat://") + kHook, "chat.googleapis.com",
      {.refused = "failed to send notification to Google Chat: connection refused",
       .dropped = "failed to send notification to Google Chat: server closed the connection without a reply"});
}

TEST(GoogleChat, KeyIsRequired) {
  testpeers::ExpectURLErrors<Config>({
      {"googlechat://chat.googleapis.com/v1/spaces/A/messages?token=t", "missing field 'key'"},
      {"googlechat://chat.googleapis.com/v1/spaces/A/messages?key=&token=t", "missing field 'key'"},
      {"hangouts://", "missing field 'key'"},
  });
}

TEST(GoogleChat, GetURLWritesGooglechatWithKeyThenToken) {
  auto fields = [](const Config& c) { return std::tie(c.Host, c.Path, c.Token, c.Key); };
  testpeers::ExpectRoundTrips<Config>(fields, {
      {std::string("hangouts://") + kHook + "&other=1", std::string("googlechat://") + kHook},
      {"googlechat://h:8443/p?key=k", "googlechat://h:8443/p?key=k&token="},
  });
  Config c;
  ASSERT_TRUE(c.SetURL(*url::Parse(std::string("googlechat://") + kHook)).ok());
  EXPECT_EQ(c.Host, "chat.googleapis.com");
  EXPECT_EQ(c.Path, "/v1/spaces/AAAA/messages");
  EXPECT_EQ(c.Token, "T0k=");
  EXPECT_EQ(getAPIURL(c).String(), std::string("https://") + kHook);
}

TEST(GoogleChat, BothSchemesAreRegisteredAndDocumented) {
  for (const char* scheme : {"googlechat", "hangouts", "HANGOUTS"}) {
    testpeers::ExpectRegisteredAndDocumented<Service>(scheme, {"  Token            query\n  Key              query\n"});
  }
  auto fields = *router::FieldsOf("googlechat");
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0].Name, "Host");
  EXPECT_EQ(fields[0].DefaultValue, "chat.googleapis.com");
}

}  // namespace
}  // namespace brimlet::services::googlechat
