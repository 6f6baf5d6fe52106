#include "dispatch/services/bark/bark.hpp"

#include <gtest/gtest.h>

#include "base/async.hpp"
#include "dispatch/send.hpp"
#include "cli/docs.hpp"
#include "dispatch/router/router.hpp"
#include "peers/webhooks.hpp"

namespace brimlet::services::bark {
namespace {

using namespace webhooktest;

constexpr const char* kHost = "api.day.app";
constexpr const char* kOK = R"({"code":200,"message":"success","timestamp":1700000000})";
constexpr const char* kKeys = "[badge category copy group icon level scheme sound title url]";

class Bark : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() {
    Start({kHost});
    peer().Default(200, "", kOK);
  }
};

TEST_F(Bark, PostsThePushToTheServerPath) {
  struct Case {
    std::string raw, target, body;
  } cases[] = {
      {"bark://:D3vKey@api.day.app", "/push",
       "{\n\"body\": \"hi \\u0026 \\u003cbye\\u003e\",\n\"device_key\": \"D3vKey\",\n\"title\": \"\",\n\"badge\": 0\n}"},
      {"bark://ignored:D3vKey@api.day.app/sub", "/sub/push",
       "{\n\"body\": \"hi \\u0026 \\u003cbye\\u003e\",\n\"device_key\": \"D3vKey\",\n\"title\": \"\",\n\"badge\": 0\n}"},
      {"bark://:D3vKey@api.day.app/a/b/?title=T&sound=bell&badge=-3&icon=https://i.example/x.png&group=g"
       "&url=https://u.example&category=c&copy=cp",
       "/a/b/push",
       "{\n\"body\": \"hi \\u0026 \\u003cbye\\u003e\",\n\"device_key\": \"D3vKey\",\n\"title\": \"T\",\n\"sound\": \"bell\",\n"
       "\"badge\": -3,\n\"icon\": \"https://i.example/x.png\",\n\"group\": \"g\",\n\"url\": \"https://u.example\",\n"
       "\"category\": \"c\",\n\"copy\": \"cp\"\n}"},
  };
  for (const auto& c : cases) {
    auto s = Make(c.raw);
    ASSERT_TRUE(SendNow(*s, "hi & <bye>").ok()) << c.raw;
    auto r = peer().Next();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, c.target) << c.raw;
    EXPECT_EQ(r.Header("Host"), kHost);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.body) << c.raw;
  }
}

TEST_F(Bark, ParamsChangeTheStoredConfiguration) {
  auto s = Make("bark://:k@api.day.app");
  types::Params params{{"title", "T"}, {"badge", "2"}};
  ASSERT_TRUE(SendNow(*s, "x", &params).ok());
  peer().Next();
  ASSERT_TRUE(SendNow(*s, "x").ok());
  EXPECT_EQ(peer().Next().body, "{\n\"body\": \"x\",\n\"device_key\": \"k\",\n\"title\": \"T\",\n\"badge\": 2\n}");
  types::Params bad{{"message", "m"}};
  EXPECT_EQ(SendNow(*s, "x", &bad).text(), std::string("message is not a valid config key ") + kKeys);
}

TEST_F(Bark, RepliesDecideTheOutcome) {
  auto s = Make("bark://:k@api.day.app");
  const std::string prefix = "failed to send bark notification: ";
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {200, R"({"code":200})", ""},
      {200, R"({"code":400,"message":"no"})", prefix + "unknown error"},
      {200, "null", prefix + "unknown error"},
      {400, R"({"code":400,"message":"failed to get device token","timestamp":1})",
       prefix + "server response: failed to get device token"},
      {500, "{}", prefix + "server response: "},
      {500, "oops", prefix + "got HTTP 500 Internal Server Error"},
      {404, std::string(3 << 20, '{'), prefix + "got HTTP 404 Not Found"},
      {400, R"({"code":"x","message":"m"})", prefix + "got HTTP 400 Bad Request"},
  };
  for (const auto& c : cases) {
    peer().Push(c.status, "", c.body);
    EXPECT_EQ(SendNow(*s, "x").text(), c.want) << c.body.substr(0, 40);
    peer().Next();
  }
  // A body cut short: after an error status the status counts, after a success the read failure.
  peer().PushCut(400, R"({"code":400,"message":"failed"})", 5);
  EXPECT_EQ(SendNow(*s, "x").text(), prefix + "got HTTP 400 Bad Request");
  peer().Next();
  peer().PushCut(200, kOK, 5);
  EXPECT_EQ(SendNow(*s, "x").text(), prefix + "unexpected EOF");
  peer().Next();
  // A success status with a body that is not an answer gives the JSON reader's error.
  for (std::string body : {"", "not json", "[1]", R"({"code":"200"})"}) {
    peer().Push(200, "", body);
    Error err = SendNow(*s, "x");
    EXPECT_FALSE(err.ok()) << body;
    EXPECT_EQ(err.text().rfind(prefix, 0), 0u) << err.text();
    EXPECT_EQ(err.text().find("unknown error"), std::string::npos) << err.text();
    peer().Next();
  }
}

TEST(BarkConfig, SchemeHTTPPostsInPlainText) {
  Peer plain(false);
  plain.Default(200, "", kOK);
  Error err;
  auto s = Ready<Service>("bark://:k@" + plain.HostPort() + "/p?scheme=http", http::Client().WithoutProxy(), &err);
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_TRUE(SendNow(*s, "x").ok());
  EXPECT_EQ(plain.Next().target, "/p/push");
}

TEST(BarkConfig, TransportFailureIsTheReasonOnly) {
  ExpectTransportErrors<Service>(
      "bark://:S3cret@api.day.app", kHost,
      {.refused = "failed to send bark notification: error sending payload: connection refused",
       .dropped = "failed to send bark notification: error sending payload: server closed the connection without a reply"});
}

TEST(BarkConfig, URLErrors) {
  testpeers::ExpectURLErrors<Service>({
      {"bark://:k@h?nope=1", std::string("nope is not a valid config key ") + kKeys},
      {"bark://:k@h?badge=x", "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"bark://", ""},  // nothing is required
      {"bark://h?BADGE=1", ""},
  });
}

TEST(BarkConfig, GetURLRoundTrips) {
  auto fields = [](const Config& c) {
    return std::tie(c.Title, c.Host, c.Path, c.DeviceKey, c.Scheme, c.Sound, c.Badge, c.Icon, c.Group, c.URL,
                    c.Category, c.Copy);
  };
  testpeers::ExpectRoundTrips<Service>(fields, {
      {"bark://:k@h", "bark://:k@h?"},
      {"bark://h", "bark://:@h?"},
      {"bark://user:k@h:8080/p/?badge=2&scheme=http&sound=bell&title=A+B",
       "bark://:k@h:8080/p/?badge=2&scheme=http&sound=bell&title=A+B"},
      {"bark://:k@h?url=https://x/y&copy=a%26b", "bark://:k@h?copy=a%26b&url=https%3A%2F%2Fx%2Fy"},
  });
}

TEST(BarkConfig, APIURL) {
  struct Case {
    std::string path, want;
  } cases[] = {{"", "https://h:1/push"}, {"/", "https://h:1/push"}, {"/a", "https://h:1/a/push"},
               {"/a/", "https://h:1/a/push"}, {"a b", "https://h:1/a%20b/push"}};
  for (const auto& c : cases) {
    Config config;
    config.Scheme = "https";
    config.Host = "h:1";
    config.Path = c.path;
    EXPECT_EQ(config.GetAPIURL("push"), c.want) << c.path;
  }
}

TEST(BarkConfig, RegisteredAndDocumented) {
  // Through the dispatcher: the URL is refused before any request.
  EXPECT_EQ(async::RunSync(brimlet::Send("bark://:k@h?badge=x", "x")).text(), "strconv.ParseInt: parsing \"x\": invalid syntax");
  testpeers::ExpectRegisteredAndDocumented<Service>("bark", {
      "  scheme  default: \"https\"\n      Server protocol, http or https",
  });
}

}  // namespace
}  // namespace brimlet::services::bark
