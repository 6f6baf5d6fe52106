// The generic webhook against a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/async.hpp"
#include "dispatch/send.hpp"
#include "peers/ports.hpp"
#include "peers/service_peer.hpp"
#include "dispatch/router/router.hpp"
#include "dispatch/services/generic/generic.hpp"

namespace {

using namespace brimlet;
using namespace brimlet::services::generic;
using Server = testpeers::ServicePeer;
using Reply = testpeers::ServicePeer::Reply;

const std::string kPrefix = "an error occurred while sending notification to generic webhook: ";

using Capture = testpeers::CaptureLogger;

struct Outcome {
  Error err;
  std::vector<std::string> logs;
};

// Locates the service as the relay does, with a capturing logger, and sends once.
Outcome Deliver(const std::string& rawURL, std::string_view message, types::Params* params = nullptr,
                const std::string& templateID = "", const std::string& templateBody = "") {
  auto logger = std::make_shared<Capture>();
  auto service = async::RunSync(router::ServiceRouter(logger).Locate(rawURL));
  if (!service) return {service.error(), logger->Lines()};
  if (!templateID.empty()) {
    EXPECT_TRUE((*service)->SetTemplateString(templateID, templateBody).ok());
  }
  Error err = async::RunSync((*service)->Send(message, params));
  return {err, logger->Lines()};
}

// SetURL on a configuration that holds its defaults, as Initialize does.
Config FromURL(const std::string& raw) {
  Config c = DefaultConfig();
  auto u = url::Parse(raw);
  EXPECT_TRUE(u.has_value());
  EXPECT_TRUE(c.SetURL(*u).ok()) << raw;
  return c;
}

TEST(GenericNames, HeaderKeysAreNormalised) {
  const std::pair<std::string, std::string> cases[] = {
      {"authorization", "Authorization"}, {"x-api-key", "X-Api-Key"}, {"XApiKey", "X-Api-Key"},
      {"X-API", "X-A-P-I"},               {"x-1", "X-1"},             {"", ""},
      {"a--b", "A--B"},                   {"ünï-x", "ünï-X"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizedHeaderKey(in), want) << in;
}

TEST(GenericSend, PostsTheMessageBytesExactly) {
  Server srv;
  const std::string message = std::string("Subject: hi\r\n\r\n.line one\r\nbad \xff\xfe byte, nul \0 end\r\n", 50);
  Error err = async::RunSync(Send("generic+http://" + srv.HostPort() + "/hook", message));
  ASSERT_TRUE(err.ok()) << err.text();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/hook");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_FALSE(reqs[0].Header("Authorization"));
  EXPECT_EQ(reqs[0].body, message);
}

TEST(GenericSend, MethodAndPlainHTTPFromTheQuery) {
  Server srv;
  ASSERT_TRUE(Deliver("generic://" + srv.HostPort() + "/hook?disabletls=yes&method=PUT", "m").err.ok());
  ASSERT_TRUE(Deliver("generic://" + srv.HostPort() + "/hook?disabletls=yes&method=", "m").err.ok());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/hook");
  EXPECT_EQ(reqs[0].body, "m");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].body, "m");
}

TEST(GenericSend, TLSUnlessDisabled) {
  EXPECT_EQ(FromURL("generic://target/hook").WebhookURL().String(), "https://target/hook");
  EXPECT_EQ(FromURL("generic://target/hook?disabletls=1").WebhookURL().String(), "http://target/hook");
  EXPECT_EQ(FromURL("generic://u:p@target:81/a%20b?x=1#f").WebhookURL().String(), "https://u:p@target:81/a%20b?x=1#f");
}

TEST(GenericSend, JSONFormWithExtraMembersAndHeaders) {
  Server srv;
  Outcome out = Deliver("generic://u:secret@" + srv.HostPort() +
                            "/hook?disabletls=yes&template=json&$source=relay&@authorization=Bearer%20x&@x-api-key=k",
                        std::string("a <b> & \"c\"\r\n\xff\x01\0z", 17));
  ASSERT_TRUE(out.err.ok()) << out.err.text();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/hook");
  EXPECT_EQ(reqs[0].body,
            R"({"message":"a \u003cb\u003e \u0026 \"c\"\r\n\ufffd\u0001\u0000z","source":"relay"})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer x");
  EXPECT_EQ(reqs[0].Header("X-Api-Key"), "k");
}

TEST(GenericSend, JSONKeysAndParams) {
  Server srv;
  const std::string base = "generic://" + srv.HostPort() + "/hook?disabletls=yes&template=json";
  types::Params params{{"title", "T"}};
  ASSERT_TRUE(Deliver(base + "&messagekey=text&titlekey=subject", "msg", &params).err.ok());
  ASSERT_TRUE(Deliver(base + "&$message=x&$title=y", "msg", &params).err.ok());
  types::Params extra{{"color", "red"}};
  Outcome out = Deliver(base, "msg", &extra);
  ASSERT_TRUE(out.err.ok());
  ASSERT_TRUE(Deliver(base + "&title=Stored", "msg").err.ok());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].body, R"({"subject":"T","text":"msg"})");
  EXPECT_EQ(reqs[1].body, R"({"message":"x","title":"y"})");
  EXPECT_EQ(reqs[2].body, R"({"color":"red","message":"msg"})");
  // The stored title takes part only in the URL, never in the payload.
  EXPECT_EQ(reqs[3].body, R"({"message":"msg"})");
  ASSERT_FALSE(out.logs.empty());
  EXPECT_EQ(out.logs[0], "Failed to update params: color is not a valid config key "
                         "[contenttype disabletls messagekey method template title titlekey]");
}

TEST(GenericSend, ParamsDoNotChangeTheStoredConfiguration) {
  Server srv;
  auto service = async::RunSync(router::ServiceRouter().Locate("generic://" + srv.HostPort() + "/hook?disabletls=yes"));
  ASSERT_TRUE(service.has_value());
  types::Params params{{"method", "PATCH"}, {"contenttype", "text/plain"}};
  ASSERT_TRUE(async::RunSync((*service)->Send("one", &params)).ok());
  ASSERT_TRUE(async::RunSync((*service)->Send("two", nullptr)).ok());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PATCH");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "text/plain");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
}

TEST(GenericSend, ExtraHeadersReplaceTheDefaultOnes) {
  Server srv;
  ASSERT_TRUE((Deliver("generic+http://" + srv.HostPort() +
                           "/hook?contenttype=text/plain&@content-type=text/x&@Accept=*/*&@XToken=t",
                       "m")
                   .err).ok());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "text/x");
  EXPECT_EQ(reqs[0].Header("Accept"), "*/*");
  EXPECT_EQ(reqs[0].Header("X-Token"), "t");
  // Keys of the custom form belong to the webhook.
  EXPECT_EQ(reqs[0].target, "/hook?contenttype=text%2Fplain");
}

TEST(GenericSend, BasicAuthenticationFromUserInformation) {
  Server srv;
  ASSERT_TRUE(Deliver("generic+http://user:pa%3Ass@" + srv.HostPort() + "/hook", "m").err.ok());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic dXNlcjpwYTpzcw==");  // user:pa:ss
}

TEST(GenericSend, WebhookQueryAndEscapedKeys) {
  Server srv;
  ASSERT_TRUE(Deliver("generic://" + srv.HostPort() + "/hook?disabletls=yes&foo=1&__title=2&title=3", "m").err.ok());
  ASSERT_TRUE(Deliver("generic://" + srv.HostPort() + "/hook?disabletls=yes&Title=3&a=x+y&a=z", "m").err.ok());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/hook?foo=1&title=2");
  EXPECT_EQ(reqs[1].target, "/hook?Title=3&a=x+y&a=z");
  EXPECT_EQ(FromURL("generic://h/hook?foo=1&__title=2&title=3").Title, "3");
  EXPECT_EQ(FromURL("generic://h/hook?Title=3").Title, "");
}

TEST(GenericSend, NamedTemplates) {
  Server srv;
  const std::string base = "generic://" + srv.HostPort() + "/hook?disabletls=yes";
  types::Params params{{"title", "T"}};
  Outcome ok = Deliver(base + "&x=1&template=alert", "msg\r\n", &params, "alert", "[{{.title}}] {{.message}}");
  ASSERT_TRUE(ok.err.ok()) << ok.err.text();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/hook?x=1");
  EXPECT_EQ(reqs[0].body, "[T] msg\r\n");

  const std::pair<std::string, std::string> missing[] = {
      {"Json", R"(template "Json" has not been loaded)"},
      {"alert", R"(template "alert" has not been loaded)"},
  };
  for (const auto& [name, want] : missing) {
    Outcome out = Deliver("generic://" + srv.HostPort() + "/hook?disabletls=yes&template=" + name, "m");
    EXPECT_EQ(out.err.text(), kPrefix + want);
  }
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST(GenericSend, StatusHandling) {
  struct Case {
    std::string status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {"200 OK", {}, "fine", ""},
      {"204 No Content", {}, "", ""},
      {"299 Custom", {}, "", ""},
      {"302 Found", {}, "", "server returned response status code 302 Found"},
      {"302 Found", {{"Location", "http://[::1"}}, "", "server returned response status code 302 Found"},
      {"404 Not Found", {}, "{\"error\":1}", "server returned response status code 404 Not Found"},
      {"500 Internal Server Error", {}, "oops", "server returned response status code 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    Server srv;
    srv.Push(Reply{std::stoi(c.status), c.status.substr(4), c.body, c.headers});
    Outcome out = Deliver("generic+http://" + srv.HostPort() + "/hook", "m");
    if (c.want.empty()) {
      EXPECT_TRUE(out.err.ok()) << c.status << ": " << out.err.text();
    } else {
      EXPECT_EQ(out.err.text(), kPrefix + c.want);
    }
    EXPECT_EQ(out.logs, std::vector<std::string>{"Server response: " + c.body}) << c.status;
  }
}

TEST(GenericSend, RedirectsAreFollowed) {
  Server srv;
  srv.Push(Reply{307, "Temporary Redirect", "", {{"Location", "http://" + srv.HostPort() + "/moved"}}});
  ASSERT_TRUE(Deliver("generic+http://" + srv.HostPort() + "/hook", "m").err.ok());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/moved");
  EXPECT_EQ(reqs[1].body, "m");
}

TEST(GenericSend, LargeReplyBody) {
  // A reply past the client's 1 MiB cap still delivers; the cut body is not logged.
  Server srv;
  srv.Push(Reply{.body = std::string(1 << 20, 'r'), .repeat = 8});
  Outcome out = Deliver("generic+http://" + srv.HostPort() + "/hook", "m");
  ASSERT_TRUE(out.err.ok()) << out.err.text();
  EXPECT_TRUE(out.logs.empty());
  srv.Push(Reply{.body = std::string(1000, 'r')});
  out = Deliver("generic+http://" + srv.HostPort() + "/hook", "m");
  EXPECT_EQ(out.logs, std::vector<std::string>{"Server response: " + std::string(1000, 'r')});
}

TEST(GenericSend, FailuresCarryNoSecrets) {
  // A port that refuses: bound, then closed.
  const int closedPort = testpeers::ClosedPort();
  Server reset;
  reset.PushDrop();
  const std::string secrets = "user:hunter2@";
  const std::string query = "/hook?token=tok3n&@authorization=Bearer%20sekr1t";
  const std::string urls[] = {
      "generic+http://" + secrets + "127.0.0.1:" + std::to_string(closedPort) + query,
      "generic+http://" + secrets + reset.HostPort() + query,
      "generic://" + secrets + reset.HostPort() + query + "&disabletls=yes&method=B%40D",
  };
  for (const auto& u : urls) {
    Outcome out = Deliver(u, "m");
    ASSERT_FALSE(out.err.ok()) << u;
    EXPECT_TRUE(out.err.text().starts_with(kPrefix)) << out.err.text();
    EXPECT_GT(out.err.text().size(), kPrefix.size());
    for (const char* s : {"hunter2", "tok3n", "sekr1t", "127.0.0.1", "user"}) {
      EXPECT_EQ(out.err.text().find(s), std::string::npos) << out.err.text();
    }
  }
  EXPECT_EQ(Deliver(urls[2], "m").err.text(), kPrefix + R"(invalid method "B@D")");
}

TEST(GenericSend, TransportFailureIsTheReasonOnly) {
  testpeers::ExpectTransportErrors<Service>(
      "generic://user:hunter2@hooks.example/hook?token=tok3n", "hooks.example",
      {.refused = kPrefix + "connection refused", .dropped = kPrefix + "server closed the connection without a reply"});
}

TEST(GenericSend, EmptyHostIsAcceptedUntilSending) {
  auto service = async::RunSync(router::ServiceRouter().Locate("generic://"));
  ASSERT_TRUE(service.has_value()) << service.error().text();
  Error err = async::RunSync((*service)->Send("m", nullptr));
  EXPECT_EQ(err.text(), kPrefix + "no Host in request URL");
}

TEST(GenericSend, BadConfigurationValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"generic://h/hook?disabletls=maybe", "accepted values are 1, true, yes or 0, false, no"},
      {"generic+https://h/hook?disabletls=maybe", ""},  // belongs to the webhook in the custom form
  };
  for (const auto& [raw, want] : cases) {
    auto service = async::RunSync(router::ServiceRouter().Locate(raw));
    if (want.empty()) {
      EXPECT_TRUE(service.has_value()) << raw;
    } else {
      ASSERT_FALSE(service.has_value()) << raw;
      EXPECT_EQ(service.error().text(), want);
    }
  }
  Config c = FromURL("generic://h/hook?x=1&@a=b");
  auto u = url::Parse("generic://other/p?title=kept&disabletls=maybe&@c=d");
  Error err = c.SetURL(*u);
  EXPECT_EQ(err.text(), "accepted values are 1, true, yes or 0, false, no");
  EXPECT_EQ(c.Title, "kept");
  EXPECT_EQ(c.webhookURL->String(), "generic://h/hook?x=1");
  EXPECT_EQ(*c.headers, (StringMap{{"A", "b"}}));
}

TEST(GenericSend, SlowServerDoesNotHoldUpOtherSends) {
  Server slow, fast;
  slow.Push(Reply{.delay = 2});
  auto pending = std::async(std::launch::async, [&] { return async::RunSync(Send("generic+http://" + slow.HostPort() + "/a", "1")); });
  EXPECT_TRUE(async::RunSync(Send("generic+http://" + fast.HostPort() + "/b", "2")).ok());
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(pending.get().ok());
}

TEST(GenericURL, GetURLAfterSetURL) {
  Config c = FromURL("generic://u:p@target:8080/a/b?x=1&@X-Token=t&contenttype=text/plain");
  EXPECT_EQ(c.GetURL().String(), "generic://u:p@target:8080/a/b?%40X-Token=t&contenttype=text%2Fplain&x=1");
  EXPECT_EQ(c.ContentType, "text/plain");
  EXPECT_EQ(c.webhookURL->raw_query, "x=1");
}

TEST(GenericURL, RoundTrips) {
  auto fields = [](const Config& c) {
    return std::make_tuple(c.webhookURL->String(), *c.headers, *c.extraData, c.ContentType, c.Template, c.Title,
                           c.TitleKey, c.MessageKey, c.RequestMethod, c.DisableTLS);
  };
  const std::vector<testpeers::URLCase> cases = {
      {"generic://target/hook", "generic://target/hook"},
      {"generic://u:@target/hook?disabletls=Yes&method=PUT", "generic://u:@target/hook?disabletls=Yes&method=PUT"},
      {"generic://target/p%20q?$msg=a%26b&%40XApiKey=k&messagekey=text&template=json&titlekey=subject",
       "generic://target/p%20q?%24msg=a%26b&%40X-Api-Key=k&messagekey=text&template=json&titlekey=subject"},
      {"generic://target/hook?__title=2&foo=1&title=3", "generic://target/hook?__title=2&foo=1&title=3"},
      {"generic://target/?__disabletls=x&__method=y&contenttype=&q=%2B",
       "generic://target/?__disabletls=x&__method=y&contenttype=&q=%2B"},
  };
  testpeers::ExpectRoundTrips<Service>(fields, cases);
  Config c = FromURL(cases[2].raw);
  EXPECT_EQ(*c.headers, (StringMap{{"X-Api-Key", "k"}}));
  EXPECT_EQ(*c.extraData, (StringMap{{"msg", "a&b"}}));
  EXPECT_EQ(FromURL(cases[4].raw).webhookURL->raw_query, "disabletls=x&method=y&q=%2B");
}

TEST(GenericURL, CustomURLConversion) {
  Service service;
  const std::pair<std::string, std::string> cases[] = {
      {"generic+http://target/hook?template=json&@x=1", "generic://target/hook?%40x=1&__template=json&disabletls=Yes"},
      {"generic+https://u:p@target:8443/hook", "generic://u:p@target:8443/hook"},
      {"generic+://target/hook", "generic://target/hook"},
      {"generic+http://target", "generic://target?disabletls=Yes"},
  };
  for (const auto& [custom, want] : cases) {
    auto got = service.GetConfigURLFromCustom(*url::Parse(custom));
    ASSERT_TRUE(got.has_value()) << custom;
    EXPECT_EQ(got->String(), want) << custom;
  }
  Config c = FromURL(cases[0].second);
  EXPECT_EQ(c.WebhookURL().String(), "http://target/hook?template=json");
  EXPECT_EQ(*c.headers, (StringMap{{"X", "1"}}));
  EXPECT_TRUE(c.DisableTLS);
  EXPECT_EQ(c.Template, "");
  EXPECT_EQ(c.ContentType, "application/json");
  EXPECT_EQ(c.RequestMethod, "POST");
}

TEST(GenericURL, DefaultsAndDocs) {
  auto config = DefaultConfig();
  EXPECT_EQ(format::PropKeyResolver(config).QueryFields(),
            (std::vector<std::string>{"contenttype", "disabletls", "messagekey", "method", "template", "title", "titlekey"}));
  EXPECT_EQ(config.TitleKey, "title");
  EXPECT_EQ(config.MessageKey, "message");
  EXPECT_FALSE(config.DisableTLS);
  EXPECT_EQ(ConfigFromWebhookURL(*url::Parse("http://h/")).DisableTLS, true);
  EXPECT_EQ(ConfigFromWebhookURL(*url::Parse("HTTPS://h/")).DisableTLS, false);

  testpeers::ExpectRegisteredAndDocumented<Service>(
      "GENERIC", {"  contenttype  default: \"application/json\"\n      The value of the Content-Type header\n",
                  "  titlekey  default: \"title\"\n"});
  auto listed = router::FieldsOf("GENERIC");
  ASSERT_TRUE(listed.has_value());
  const auto& fields = *listed;
  ASSERT_EQ(fields.size(), 7u);
  EXPECT_EQ(fields[0].Name, "ContentType");
  EXPECT_EQ(fields[0].Description, "The value of the Content-Type header");
  EXPECT_FALSE(fields[2].Required);
  EXPECT_EQ(fields[6].Keys, std::vector<std::string>{"method"});
}

}  // namespace
