#include "base/async.hpp"
#include "dispatch/services/gotify/gotify.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <tuple>

#include "cli/docs.hpp"
#include "dispatch/router/router.hpp"
#include "peers/service_peer.hpp"

namespace brimlet::services::gotify {
namespace {

using Peer = brimlet::testpeers::ServicePeer;
using testpeers::SendNow;

constexpr const char* kHost = "gotify.brimlet.test";
constexpr const char* kToken = "AbcDEF-123_x.yz";
constexpr const char* kReply = R"({"id":7,"appid":2,"message":"m","title":"t","priority":0,"date":"2024-01-02T03:04:05Z"})";

std::string Body(const std::string& message, const std::string& title, int priority) {
  return "{\n\"message\": \"" + message + "\",\n\"title\": \"" + title + "\",\n\"priority\": " +
         std::to_string(priority) + "\n}";
}

// A TLS peer standing in for a server at https://gotify.brimlet.test, and a plain one
// reached by its own address (disabletls); both answer as a Gotify server does.
class Gotify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tls_ = std::make_unique<Peer>(true, std::vector<std::string>{kHost});
    plain_ = std::make_unique<Peer>(false);
    tls_->Default(200, "", kReply);
    plain_->Default(200, "", kReply);
  }
  static void TearDownTestSuite() {
    tls_.reset();
    plain_.reset();
  }
  void TearDown() override {
    EXPECT_EQ(tls_->Pending(), 0u) << "unexpected requests";
    EXPECT_EQ(plain_->Pending(), 0u) << "unexpected requests";
  }

  static std::unique_ptr<Service> Ready(const std::string& rawURL, types::LoggerPtr logger = nullptr) {
    Error err;
    auto s = testpeers::Ready<Service>(rawURL, tls_->ClientFor(kHost), &err, std::move(logger));
    EXPECT_TRUE(err.ok()) << err.text();
    return s;
  }
  static std::string At(const std::string& path) { return std::string("gotify://") + kHost + path; }
  static Peer& tls() { return *tls_; }
  static Peer& plain() { return *plain_; }
  static std::unique_ptr<Peer> tls_, plain_;
};
std::unique_ptr<Peer> Gotify::tls_, Gotify::plain_;

TEST_F(Gotify, PostsTheMessageWithTheTokenInTheQuery) {
  auto s = Ready(At("/") + kToken);
  ASSERT_TRUE(SendNow(*s, "disk <full> & \"hot\"").ok());
  auto r = tls().Next();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, std::string("/message?token=") + kToken);
  EXPECT_EQ(r.Header("Host"), kHost);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.HeaderNames(), (std::vector<std::string>{"Content-Length", "Content-Type", "Host", "User-Agent"}));
  EXPECT_EQ(r.body, Body(R"(disk \u003cfull\u003e \u0026 \"hot\")", "Brimlet notification", 0));
}

TEST_F(Gotify, SubPathsAndPlainHTTP) {
  struct Case {
    std::string path, query, target;
  } cases[] = {
      {"/", "", "/message"},
      {"/gotify/", "", "/gotify/message"},
      {"/a/b/", "", "/a/b/message"},
  };
  for (const auto& c : cases) {
    auto s = Ready(At(c.path) + kToken + "/" + c.query);
    ASSERT_TRUE(SendNow(*s, "m").ok()) << c.path;
    EXPECT_EQ(tls().Next().target, c.target + "?token=" + kToken);
  }
  for (const char* flag : {"yes", "Yes", "1", "true"}) {
    Error err;
    auto s = testpeers::Ready<Service>("gotify://" + plain().HostPort() + "/a/b/" + kToken + "/?disabletls=" + flag,
                                       http::DefaultClient(), &err);
    ASSERT_TRUE(err.ok()) << err.text();
    ASSERT_TRUE(SendNow(*s, "m").ok()) << flag;
    auto r = plain().Next();
    EXPECT_EQ(r.target, std::string("/a/b/message?token=") + kToken);
    EXPECT_EQ(r.Header("Host"), plain().HostPort());
  }
}

TEST_F(Gotify, PriorityAndTitle) {
  auto s = Ready(At("/") + kToken + "?priority=5&title=Build+failed");
  ASSERT_TRUE(SendNow(*s, "m").ok());
  EXPECT_EQ(tls().Next().body, Body("m", "Build failed", 5));
  s = Ready(At("/") + kToken + "?priority=-2&title=");
  ASSERT_TRUE(SendNow(*s, "m").ok());
  EXPECT_EQ(tls().Next().body, Body("m", "", -2));
}

TEST_F(Gotify, ParamsChangeTheStoredConfigurationAndBadOnesOnlyLog) {
  auto logger = std::make_shared<testpeers::CaptureLogger>();
  auto s = Ready(At("/") + kToken + "?title=First", logger);
  types::Params params{{"title", "Second"}, {"priority", "3"}};
  ASSERT_TRUE(SendNow(*s, "a", &params).ok());
  EXPECT_EQ(tls().Next().body, Body("a", "Second", 3));
  ASSERT_TRUE(SendNow(*s, "b").ok());
  EXPECT_EQ(tls().Next().body, Body("b", "Second", 3));
  EXPECT_TRUE(logger->Lines().empty());

  types::Params bad{{"message", "x"}, {"title", "Third"}};
  ASSERT_TRUE(SendNow(*s, "c", &bad).ok());
  EXPECT_EQ(tls().Next().body, Body("c", "Third", 3));
  EXPECT_EQ(logger->Lines(), (std::vector<std::string>{
                                 "Failed to update params: message is not a valid config key [disabletls priority title]"}));
}

TEST_F(Gotify, BadTokensAreRefusedWithoutTraffic) {
  for (std::string token : {"AbcDEF-123_x.y", "AbcDEF-123_x.yzz", "BbcDEF-123_x.yz", "abcDEF-123_x.yz",
                            "AbcDEF+123_x.yz", "AbcDEF 123_x.yz", "AbcDEF/123_x.yz"}) {
    Error err;
    auto u = url::Parse(At("/") + url::PathEscape(token));
    ASSERT_TRUE(u) << token;
    auto s = std::make_unique<Service>();
    s->SetHTTPClient(tls().ClientFor(kHost));
    ASSERT_TRUE(async::RunSync(s->Initialize(*u, nullptr)).ok()) << token;  // not checked here
    err = SendNow(*s, "m");
    EXPECT_EQ(err.text(), "invalid gotify token") << token;
  }
  EXPECT_FALSE(isTokenValid(""));
  EXPECT_TRUE(isTokenValid("A.-_09azAZ.-_09"));
}

TEST_F(Gotify, ServerErrors) {
  auto s = Ready(At("/") + kToken);
  struct Case {
    int status;
    std::string reason, body, want;
  } cases[] = {
      {401, "Unauthorized",
       R"({"error":"Unauthorized","errorCode":401,"errorDescription":"you need to provide a valid access token"})",
       "server respondend with Unauthorized (401): you need to provide a valid access token"},
      // Any JSON object reads as the server's error, even one without its members.
      {500, "Internal Server Error", "{}", "server respondend with  (0): "},
      {500, "Internal Server Error", "oops", "failed to send notification to Gotify: got HTTP 500 Internal Server Error"},
      {400, "Bad Request", R"({"errorCode":"x"})", "failed to send notification to Gotify: got HTTP 400 Bad Request"},
      {200, "", "not json", "failed to send notification to Gotify: "},
      {200, "", "", "failed to send notification to Gotify: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    tls().Push(c.status, c.reason, c.body);
    Error err = SendNow(*s, "m");
    if (c.want.back() == ' ') {
      EXPECT_TRUE(err.text().starts_with(c.want)) << err.text();
    } else {
      EXPECT_EQ(err.text(), c.want);
    }
    EXPECT_EQ(err.text().find(kToken), std::string::npos);
    tls().Next();
  }
  // A huge reply is cut off by the client and still gives an error, not a crash.
  tls().Push(500, "", std::string(3 << 20, 'x'));
  EXPECT_TRUE(SendNow(*s, "m").text().starts_with("failed to send notification to Gotify: "));
  tls().Next();
}

TEST_F(Gotify, TransportFailureKeepsTheTokenOut) {
  testpeers::ExpectTransportErrors<Service>(
      At("/") + kToken, kHost,
      {.refused = "failed to send notification to Gotify: error sending payload: connection refused",
       .dropped = "failed to send notification to Gotify: error sending payload: server closed the connection without a reply"});

  // The same over plain HTTP.
  Error err;
  auto s = testpeers::Ready<Service>(
      "gotify://127.0.0.1:" + std::to_string(testpeers::ClosedPort()) + "/" + kToken + "?disabletls=yes",
      http::DefaultClient(), &err);
  err = SendNow(*s, "m");
  EXPECT_EQ(err.text(), "failed to send notification to Gotify: error sending payload: connection refused");
}

// A server that takes the connection and never answers: the send fails after ten seconds,
// while another send made meanwhile goes through at once.
TEST_F(Gotify, SilentServerTimesOutAfterTenSeconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);  // never accepted: the kernel completes the handshake
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

  Error err;
  auto silent = testpeers::Ready<Service>(
      "gotify://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/" + kToken + "?disabletls=yes",
      http::DefaultClient(), &err);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(silent->GetHTTPClient().timeout(), std::chrono::milliseconds(10000));
  EXPECT_TRUE(silent->GetHTTPClient().no_proxy());

  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  auto hung = std::async(std::launch::async, [&] {
    Error e = SendNow(*silent, "m");
    return std::pair{e, Clock::now() - start};
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The same connection pool as the silent one.
  auto other = testpeers::Ready<Service>("gotify://" + plain().HostPort() + "/" + kToken + "?disabletls=yes",
                                         http::DefaultClient(), &err);
  ASSERT_TRUE(SendNow(*other, "meanwhile").ok());
  plain().Next();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(hung.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  auto [hungErr, took] = hung.get();
  ::close(fd);
  EXPECT_EQ(hungErr.text(), "failed to send notification to Gotify: error sending payload: timed out");
  EXPECT_GE(took, std::chrono::milliseconds(9900));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(GotifyConfig, ReadsTheURL) {
  struct Case {
    std::string raw, host, path, token;
  } cases[] = {
      {"gotify://h/AbcDEF-123_x.yz", "h", "", "AbcDEF-123_x.yz"},
      {"gotify://h/AbcDEF-123_x.yz/", "h", "", "AbcDEF-123_x.yz"},
      {"gotify://h:8443/a/b/AbcDEF-123_x.yz/", "h:8443", "/a/b/", "AbcDEF-123_x.yz"},
      {"gotify://h/gotify/T", "h", "/gotify/", "T"},
      {"gotify://h", "h", "", ""},
      {"gotify://h/", "h", "", ""},
      {"gotify://[::1]:80/x/", "[::1]:80", "", "x"},
  };
  for (const auto& c : cases) {
    Config config;
    ASSERT_TRUE(config.SetURL(*url::Parse(c.raw)).ok()) << c.raw;
    EXPECT_EQ(config.Host, c.host) << c.raw;
    EXPECT_EQ(config.Path, c.path) << c.raw;
    EXPECT_EQ(config.Token, c.token) << c.raw;
  }
}

TEST(GotifyConfig, QueryErrorsFailInitialize) {
  const std::vector<testpeers::URLCase> cases = {
      {"gotify://h/AbcDEF-123_x.yz?foo=1", "foo is not a valid config key [disabletls priority title]"},
      {"gotify://h/AbcDEF-123_x.yz?disabletls=maybe", "accepted values are 1, true, yes or 0, false, no"},
      {"gotify://h/AbcDEF-123_x.yz?priority=x", "strconv.ParseInt: parsing \"x\": invalid syntax"},
  };
  testpeers::ExpectURLErrors<Service>(cases);
  // The client is made whatever the URL said.
  for (const auto& c : cases) {
    Service s;
    ASSERT_FALSE(async::RunSync(s.Initialize(*url::Parse(c.raw), nullptr)).ok()) << c.raw;
    EXPECT_EQ(s.GetHTTPClient().timeout(), std::chrono::milliseconds(10000)) << c.raw;
  }
}

TEST(GotifyConfig, GetURLRoundTrips) {
  auto fields = [](const Config& c) { return std::tie(c.Token, c.Host, c.Path, c.Priority, c.Title, c.DisableTLS); };
  testpeers::ExpectRoundTrips<Config>(fields, {
      {"gotify://h/AbcDEF-123_x.yz", "gotify://h/AbcDEF-123_x.yz"},
      {"gotify://h:8443/a/b/AbcDEF-123_x.yz/?priority=5&title=Hi+there&disabletls=yes",
       "gotify://h:8443/a/b/AbcDEF-123_x.yz?disabletls=Yes&priority=5&title=Hi+there"},
      {"gotify://h/AbcDEF-123_x.yz?title=Brimlet+notification&priority=0&disabletls=no", "gotify://h/AbcDEF-123_x.yz"},
      {"gotify://h/AbcDEF-123_x.yz?title=", "gotify://h/AbcDEF-123_x.yz?title="},
      {"gotify://h", "gotify://h/"},
  });
}

TEST(GotifyConfig, RegisteredAndDocumented) {
  testpeers::ExpectRegisteredAndDocumented<Service>("gotify", {
      "  Host             host, port\n  Path             path\n",
      "  title  default: \"Brimlet notification\"\n",
  });
}

}  // namespace
}  // namespace brimlet::services::gotify
