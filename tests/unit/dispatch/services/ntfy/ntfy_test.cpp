#include "dispatch/services/ntfy/ntfy.hpp"

#include <gtest/gtest.h>

#include "cli/docs.hpp"
#include "peers/service_peer.hpp"
#include "dispatch/router/router.hpp"

namespace brimlet::services::ntfy {
namespace {

using brimlet::testpeers::Ready;
using brimlet::testpeers::SendNow;
using Peer = brimlet::testpeers::ServicePeer;
using Names = std::vector<std::string>;

constexpr const char* kHost = "ntfy.sh";
constexpr const char* kKeys = "[actions at attach cache click delay email filename firebase icon in priority scheme tags title]";

// The text of the error that decoding body into a reply gives.
std::string decodeError(const std::string& body) {
  auto v = json::Parse(body);
  if (!v) return v.error().text();
  apiResponse r;
  return json::Decode(*v, r).text();
}

class Ntfy : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() { Start({kHost}); }
  // Sends message through a service made from rawURL and gives the request it made.
  static testpeers::PeerRequest publish(const std::string& rawURL, const std::string& message = "hi") {
    auto s = Make(rawURL);
    peer().Push(200, "", R"({"id":"x","event":"message"})");
    Error err = SendNow(*s, message);
    EXPECT_TRUE(err.ok()) << err.text();
    return peer().Next();
  }
};

TEST_F(Ntfy, TopicAndHostOnlySendTheTextWithPriorityDefault) {
  static constexpr char kRaw[] = "disk <full> & {\"json\": no}\n\xff\0end";
  const std::string message(kRaw, sizeof kRaw - 1);
  auto r = publish("ntfy://ntfy.sh/alerts", message);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/alerts");
  EXPECT_EQ(r.body, message);
  EXPECT_EQ(r.Header("Host"), kHost);
  EXPECT_EQ(r.Header("User-Agent"), "brimlet/0.8.0");
  EXPECT_EQ(r.Header("Priority"), "Default");
  EXPECT_EQ(r.HeaderNames(), (Names{"Content-Length", "Host", "Priority", "User-Agent"}));
}

TEST_F(Ntfy, EveryPublishingOptionIsItsHeader) {
  auto r = publish(
      "ntfy://ntfy.sh/alerts?title=Build+failed&priority=high&tags=warning,skull"
      "&actions=view,+Open,+https://x.test/a;http,+Close,+https://y.test,+method=PUT"
      "&delay=30m&click=https://c.test&attach=https://a.test/f.png&filename=f.png&email=me@x.test"
      "&icon=https://i.test/i.png&cache=no&firebase=no");
  std::vector<std::pair<std::string, std::string>> want = {
      {"Title", "Build failed"},
      {"Priority", "High"},
      {"Tags", "warning,skull"},
      {"Actions", "view, Open, https://x.test/a;http, Close, https://y.test, method=PUT"},
      {"Delay", "30m"},
      {"Click", "https://c.test"},
      {"Attach", "https://a.test/f.png"},
      {"Filename", "f.png"},
      {"Email", "me@x.test"},
      {"X-Icon", "https://i.test/i.png"},
      {"Cache", "no"},
      {"Firebase", "no"},
      {"User-Agent", "brimlet/0.8.0"},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(r.Header(name), value) << name;
  EXPECT_EQ(r.headers.size(), want.size() + 2);  // and Host, Content-Length
  EXPECT_FALSE(r.Header("Content-Type"));
  EXPECT_FALSE(r.Header("Authorization"));
}

TEST_F(Ntfy, PriorityByNameNumberOrAlias) {
  struct Case {
    std::string value;
    std::optional<std::string> header;
  } cases[] = {
      {"5", "Max"}, {"urgent", "Max"}, {"max", "Max"}, {"MAX", "Max"}, {"4", "High"}, {"3", "Default"},
      {"low", "Low"}, {"2", "Low"}, {"1", "Min"}, {"Min", "Min"}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(publish("ntfy://ntfy.sh/t?priority=" + c.value).Header("Priority"), c.header) << c.value;
  }
  EXPECT_EQ(String(priority{0}), "");
  EXPECT_EQ(String(priority{6}), "Invalid");
  EXPECT_EQ(String(priority{-1}), "Invalid");
}

TEST_F(Ntfy, DelayAliasesAndKeyCase) {
  EXPECT_EQ(publish("ntfy://ntfy.sh/t?at=tomorrow,+10am").Header("Delay"), "tomorrow, 10am");
  EXPECT_EQ(publish("ntfy://ntfy.sh/t?in=1h").Header("Delay"), "1h");
  EXPECT_EQ(publish("ntfy://ntfy.sh/t?Title=Up").Header("Title"), "Up");
}

TEST_F(Ntfy, BasicAuthenticationOnlyWithAPassword) {
  // base64("bot@x:p@ss:w")
  EXPECT_EQ(publish("ntfy://bot%40x:p%40ss%3Aw@ntfy.sh/t").Header("Authorization"), "Basic Ym90QHg6cEBzczp3");
  // base64(":tk_token")
  EXPECT_EQ(publish("ntfy://:tk_token@ntfy.sh/t").Header("Authorization"), "Basic OnRrX3Rva2Vu");
  EXPECT_FALSE(publish("ntfy://bot@ntfy.sh/t").Header("Authorization"));
  EXPECT_FALSE(publish("ntfy://bot:@ntfy.sh/t").Header("Authorization"));
}

TEST_F(Ntfy, ParamsChangeTheStoredConfiguration) {
  auto s = Make("ntfy://ntfy.sh/t");
  types::Params params{{"title", "Once"}, {"tags", "a,b"}};
  peer().Default(200, "", "{}");
  ASSERT_TRUE(SendNow(*s, "a", &params).ok());
  auto r = peer().Next();
  EXPECT_EQ(r.Header("Title"), "Once");
  EXPECT_EQ(r.Header("Tags"), "a,b");
  ASSERT_TRUE(SendNow(*s, "b").ok());
  EXPECT_EQ(peer().Next().Header("Title"), "Once");

  types::Params bad{{"message", "x"}};
  EXPECT_EQ(SendNow(*s, "c", &bad).text(), std::string("message is not a valid config key ") + kKeys);
  EXPECT_EQ(peer().Pending(), 0u);
  peer().Default(200);
}

TEST_F(Ntfy, FailedPublishing) {
  const std::string forbidden =
      R"({"code":40301,"http":403,"error":"forbidden","link":"https://docs.ntfy.sh/publish/#authentication"})";
  const std::string wrongShape = R"({"code":"forty"})";
  struct Case {
    std::string name;
    std::function<void(Peer&)> script;
    std::string want;
  } cases[] = {
      {"JSON error with link", [&](Peer& p) { p.Push(403, "Forbidden", forbidden); },
       "server response: forbidden (40301), see: https://docs.ntfy.sh/publish/#authentication"},
      {"JSON error without link",
       [](Peer& p) { p.Push(429, "Too Many Requests", R"({"code":42901,"error":"limit reached"})"); },
       "server response: limit reached (42901)"},
      {"error body not JSON", [](Peer& p) { p.Push(500, "Internal Server Error", "oops"); },
       "got HTTP 500 Internal Server Error"},
      {"error body saying nothing", [](Peer& p) { p.Push(400, "Bad Request", "{}"); }, "got HTTP 400 Bad Request"},
      {"success not JSON", [](Peer& p) { p.Push(200, "", "ok"); }, decodeError("ok")},
      {"success empty", [](Peer& p) { p.Push(200, "", ""); }, decodeError("")},
      {"success of the wrong shape", [&](Peer& p) { p.Push(200, "", wrongShape); }, decodeError(wrongShape)},
      {"redirect loop", [](Peer& p) { p.Push(307, "", "", {{"Location", "/t"}}); p.Default(307, "", "", {{"Location", "/t"}}); },
       "error sending payload: stopped after 10 redirects"},
      {"huge body", [](Peer& p) { p.Push(200, "", std::string(17 << 20, '{')); }, "response body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Make("ntfy://u:S3cretPw@ntfy.sh/t");
    c.script(peer());
    Error err = SendNow(*s, "hi");
    EXPECT_EQ(err.text(), "failed to send ntfy notification: " + c.want);
    EXPECT_EQ(err.text().find("S3cretPw"), std::string::npos);
    peer().Default(200);
    while (peer().Pending() > 0) peer().Next();
  }
  // The server's reply stays reachable as the cause.
  auto s = Make("ntfy://ntfy.sh/t");
  peer().Push(403, "Forbidden", forbidden);
  Error err = SendNow(*s, "hi");
  const auto* reply = err.As<apiResponse>();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Code, 40301);
  peer().Next();
}

TEST(NtfyPlain, TransportFailureAndPlainHTTP) {
  Peer plain(false);
  Error err;
  auto s = Ready<Service>("ntfy://u:S3cretPw@" + plain.HostPort() + "/alerts?scheme=http", http::Client().WithoutProxy(), &err);
  ASSERT_TRUE(err.ok());
  plain.PushDrop();
  err = SendNow(*s, "hi");
  EXPECT_EQ(err.text(), "failed to send ntfy notification: error sending payload: server closed the connection without a reply");
  plain.Next();

  plain.Push(200, "", "{}");
  ASSERT_TRUE(SendNow(*s, "hi").ok());
  auto r = plain.Next();
  EXPECT_EQ(r.target, "/alerts");
  EXPECT_EQ(r.Header("Host"), plain.HostPort());
  EXPECT_EQ(r.body, "hi");
}

TEST(NtfyConfig, TopicPathRules) {
  struct Case {
    std::string raw, topic, api;
  } cases[] = {
      {"ntfy://ntfy.sh/alerts", "alerts", "https://ntfy.sh/alerts"},
      {"ntfy://ntfy.sh//alerts", "/alerts", "https://ntfy.sh/alerts"},
      {"ntfy://ntfy.sh", "", "https://ntfy.sh/"},
      {"ntfy://ntfy.sh/", "", "https://ntfy.sh/"},
      {"ntfy://ntfy.sh/a%20b%23c", "a b#c", "https://ntfy.sh/a%20b%23c"},
      {"ntfy://ntfy.sh/a/b", "a/b", "https://ntfy.sh/a/b"},
      {"ntfy://u:p%40@my.host:8080/t?scheme=http", "t", "http://u:p%40@my.host:8080/t"},
      {"ntfy://u@my.host/t", "t", "https://my.host/t"},
  };
  for (const auto& c : cases) {
    Config config;
    ASSERT_TRUE(format::SetDefaults(config).ok());
    ASSERT_TRUE(config.SetURL(*url::Parse(c.raw)).ok()) << c.raw;
    EXPECT_EQ(config.Topic, c.topic) << c.raw;
    EXPECT_EQ(config.GetAPIURL(), c.api) << c.raw;
  }
}

TEST(NtfyConfig, URLErrors) {
  Config probe;
  format::PropKeyResolver<Config> pkr(probe);
  const std::vector<testpeers::URLCase> cases = {
      {"ntfy://ntfy.sh/t?topic=x", std::string("topic is not a valid config key ") + kKeys},
      {"ntfy://ntfy.sh/t?priority=7", pkr.Set("priority", "7").text()},
      {"ntfy://ntfy.sh/t?priority=loud", pkr.Set("priority", "loud").text()},
      {"ntfy://ntfy.sh/t?cache=maybe", pkr.Set("cache", "maybe").text()},
      {"ntfy://ntfy.sh/t?firebase=", pkr.Set("firebase", "").text()},
      {"ntfy://:@/", ""},  // nothing else is checked
  };
  for (const auto& c : cases) {
    if (c.raw.find('?') != std::string::npos) {
      ASSERT_FALSE(c.want.empty()) << c.raw;
    }
  }
  testpeers::ExpectURLErrors<Service>(cases);
}

TEST(NtfyConfig, URLRoundTrips) {
  auto fields = [](const Config& c) {
    return std::tie(c.Title, c.Host, c.Topic, c.Password, c.Username, c.Scheme, c.Tags, c.Priority, c.Actions, c.Click,
                    c.Attach, c.Filename, c.Delay, c.Email, c.Icon, c.Cache, c.Firebase);
  };
  testpeers::ExpectRoundTrips<Service>(fields, {
      {"ntfy://ntfy.sh/alerts", "ntfy://:@ntfy.sh/alerts?cache=Yes&firebase=Yes&priority=Default"},
      {"ntfy://u:p%2Fw@h:81/t?title=A+b&priority=urgent&tags=a,b&actions=x;y&at=1h&cache=no&icon=i&scheme=http",
       "ntfy://u:p%2Fw@h:81/t?actions=x%3By&cache=No&delay=1h&firebase=Yes&icon=i&priority=Max&scheme=http&tags=a%2Cb"
       "&title=A+b"},
      {"ntfy://bot@h/t?click=c&attach=a&filename=f&email=e&firebase=0&priority=1",
       "ntfy://bot:@h/t?attach=a&cache=Yes&click=c&email=e&filename=f&firebase=No&priority=Min"},
  });
}

TEST(NtfyConfig, TransportFailureIsTheReasonOnly) {
  testpeers::ExpectTransportErrors<Service>(
      "ntfy://u:S3cretPw@ntfy.sh/alerts", kHost,
      {.refused = "failed to send ntfy notification: error sending payload: connection refused",
       .dropped = "failed to send ntfy notification: error sending payload: server closed the connection without a reply"});
}

TEST(NtfyConfig, RegisteredAndDocumented) {
  testpeers::ExpectRegisteredAndDocumented<Service>(
      "ntfy", {"delay (alias at, in)", "priority  default: \"default\"", "Min, Low, Default, High, Max"});
}

}  // namespace
}  // namespace brimlet::services::ntfy
