#include "dispatch/services/matrix/matrix.hpp"

#include <gtest/gtest.h>

#include "dispatch/send.hpp"
#include "cli/docs.hpp"
#include "peers/service_peer.hpp"
#include "dispatch/router/router.hpp"

namespace brimlet::services::matrix {
namespace {

using brimlet::testpeers::CaptureLogger;
using brimlet::testpeers::Ready;
using brimlet::testpeers::SendNow;
using Peer = brimlet::testpeers::ServicePeer;
using Lines = std::vector<std::string>;

constexpr const char* kHost = "matrix.brimlet.test";
constexpr const char* kFlows = R"({"flows":[{"type":"m.login.sso"},{"type":"m.login.password"}]})";
constexpr const char* kLogin =
    R"({"access_token":"S3cretT0ken","home_server":"brimlet.test","user_id":"@bot:brimlet.test","device_id":"D"})";

std::string joinedTarget(const std::string& token) { return "/_matrix/client/r0/joined_rooms?access_token=" + token; }
std::string joinTarget(const std::string& room, const std::string& token) {
  return "/_matrix/client/r0/join/" + room + "?access_token=" + token;
}
std::string sendTarget(const std::string& room, const std::string& token) {
  return "/_matrix/client/r0/rooms/" + room + "/send/m.room.message?access_token=" + token;
}
std::string sendBody(const std::string& text) { return R"({"msgtype":"m.text","body":")" + text + R"("})"; }

// The text of the error that decoding body into a reply record gives.
template <class R>
std::string decodeError(const std::string& body) {
  auto v = json::Parse(body);
  if (!v) return v.error().text();
  R r;
  return json::Decode(*v, r).text();
}

// One TLS peer for the suite; every test scripts its own sequence of answers and uses them all.
class Matrix : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fresh(); }
  static void TearDownTestSuite() { peer.reset(); }
  void SetUp() override { reset(); }

  // A new peer, for a test that needs connections never used before.
  static void fresh() { peer = std::make_unique<Peer>(true, std::vector<std::string>{kHost}); }
  // Forgets what earlier cases recorded and answers 200 by default.
  static void reset() {
    peer->Default(200);
    while (peer->Pending() > 0) peer->Next();
  }

  std::unique_ptr<Service> ready(const std::string& rawURL, Error* err = nullptr) {
    Error e;
    auto s = Ready<Service>(rawURL, peer->ClientFor(kHost), &e, log);
    if (err) *err = e;
    else EXPECT_TRUE(e.ok()) << e.text();
    return s;
  }
  // Answers the two login requests.
  void pushLogin() {
    peer->Push(200, "", kFlows);
    peer->Push(200, "", kLogin);
  }
  void expectRequest(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = peer->Next();
    EXPECT_EQ(r.method, method);
    EXPECT_EQ(r.target, target);
    EXPECT_EQ(r.body, body) << target;
    if (method == "POST") {
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
    }
  }

  static std::unique_ptr<Peer> peer;
  std::shared_ptr<CaptureLogger> log = std::make_shared<CaptureLogger>();
};

std::unique_ptr<Peer> Matrix::peer;

TEST_F(Matrix, PasswordLoginThenEveryRequestCarriesTheToken) {
  pushLogin();
  auto s = ready(std::string("matrix://bot:pa%24%24word@") + kHost + "/?rooms=ops,!abc:brimlet.test,%23dev");
  expectRequest("GET", "/_matrix/client/r0/login");
  expectRequest("POST", "/_matrix/client/r0/login",
                R"({"type":"m.login.password","identifier":{"type":"m.id.user","user":"bot"},"password":"pa$$word"})");
  EXPECT_EQ(peer->Pending(), 0u);

  peer->Push(200, "", R"({"room_id":"!ops:brimlet.test"})");
  peer->Push(200, "", R"({"event_id":"$1"})");
  peer->Push(200, "", R"({"room_id":"!abc:brimlet.test"})");
  peer->Push(200, "", R"({"event_id":"$2"})");
  peer->Push(200, "", R"({"room_id":"!dev:brimlet.test"})");
  peer->Push(200, "", R"({"event_id":"$3"})");
  ASSERT_TRUE(SendNow(*s, "disk <full> & \"hot\"").ok());
  const std::string body = R"({"msgtype":"m.text","body":"disk \u003cfull\u003e \u0026 \"hot\""})";
  expectRequest("POST", joinTarget("%23ops", "S3cretT0ken"), "null");
  expectRequest("POST", sendTarget("%21ops:brimlet.test", "S3cretT0ken"), body);
  expectRequest("POST", joinTarget("%21abc:brimlet.test", "S3cretT0ken"), "null");
  expectRequest("POST", sendTarget("%21abc:brimlet.test", "S3cretT0ken"), body);
  expectRequest("POST", joinTarget("%23dev", "S3cretT0ken"), "null");
  expectRequest("POST", sendTarget("%21dev:brimlet.test", "S3cretT0ken"), body);

  EXPECT_EQ(log->Lines(), (Lines{
                              "Using server: https://matrix.brimlet.test\n",
                              "Using login flow 'm.login.password'",
                              "AccessToken: S3c...\n",
                              "HomeServer: brimlet.test\n",
                              "User: @bot:brimlet.test\n",
                              "Sending message to '#ops'...\n",
                              "Resolved room alias '#ops' to ID '!ops:brimlet.test'",
                              "Sending message to '!abc:brimlet.test'...\n",
                              "Sending message to '#dev'...\n",
                              "Resolved room alias '#dev' to ID '!dev:brimlet.test'",
                          }));
}

TEST_F(Matrix, ShortTokenIsNotShownAtAll) {
  peer->Push(200, "", kFlows);
  peer->Push(200, "", R"({"access_token":"abc","home_server":"h","user_id":"@u:h"})");
  ready(std::string("matrix://u:p@") + kHost);
  EXPECT_EQ(log->Lines()[2], "AccessToken: ...\n");
}

TEST_F(Matrix, AccessTokenNeedsNoRequestUntilSend) {
  auto s = ready(std::string("matrix://:t%2Fok%20en@") + kHost + "/?room=!r:brimlet.test");
  EXPECT_EQ(peer->Pending(), 0u);
  peer->Push(200, "", R"({"room_id":"!r:brimlet.test"})");
  peer->Push(200, "", R"({"event_id":"$1"})");
  ASSERT_TRUE(SendNow(*s, "hi").ok());
  expectRequest("POST", joinTarget("%21r:brimlet.test", "t%2Fok+en"), "null");
  expectRequest("POST", sendTarget("%21r:brimlet.test", "t%2Fok+en"), sendBody("hi"));
  EXPECT_EQ(log->Lines(), (Lines{"Using server: https://matrix.brimlet.test\n", "Sending message to '!r:brimlet.test'...\n"}));
}

TEST_F(Matrix, WithoutRoomsEveryJoinedRoomGetsTheMessage) {
  auto s = ready(std::string("matrix://:tok@") + kHost);
  peer->Push(200, "", R"({"joined_rooms":["!a:h","!b:h"]})");
  peer->Push(200, "", R"({"event_id":"$1"})");
  peer->Push(200, "", R"({"event_id":"$2"})");
  ASSERT_TRUE(SendNow(*s, "hi").ok());
  expectRequest("GET", joinedTarget("tok"));
  expectRequest("POST", sendTarget("%21a:h", "tok"), sendBody("hi"));
  expectRequest("POST", sendTarget("%21b:h", "tok"), sendBody("hi"));

  // An account in no room sends nothing and succeeds.
  peer->Push(200, "", R"({"joined_rooms":[]})");
  ASSERT_TRUE(SendNow(*s, "hi").ok());
  expectRequest("GET", joinedTarget("tok"));
  EXPECT_EQ(peer->Pending(), 0u);
}

TEST_F(Matrix, OneErrorPerFailedRoomAndTheOthersStillReceive) {
  auto s = ready(std::string("matrix://:tok@") + kHost + "/?rooms=a,b,c");
  peer->Push(403, "Forbidden", R"({"errcode":"M_FORBIDDEN","error":"You are not invited to this room."})");
  peer->Push(200, "", R"({"room_id":"!b:h"})");
  peer->Push(500, "Internal Server Error", "oops");
  peer->Push(200, "", R"({"room_id":"!c:h"})");
  peer->Push(200, "", R"({"event_id":"$1"})");
  Error err = SendNow(*s, "hi");
  EXPECT_EQ(err.text(),
            "2 error(s) sending message, with initial error: error joining room #a: You are not invited to this room.");
  expectRequest("POST", joinTarget("%23a", "tok"), "null");
  expectRequest("POST", joinTarget("%23b", "tok"), "null");
  expectRequest("POST", sendTarget("%21b:h", "tok"), sendBody("hi"));
  expectRequest("POST", joinTarget("%23c", "tok"), "null");
  expectRequest("POST", sendTarget("%21c:h", "tok"), sendBody("hi"));
  auto lines = log->Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
            (Lines{"error sending message: error joining room #a: You are not invited to this room.",
                   "error sending message: failed to send message to room '!b:h': got HTTP 500 Internal Server Error"}));
}

TEST_F(Matrix, LoginFailures) {
  const std::string flowsWrong = R"({"flows":{"type":"m.login.password"}})";
  const std::string loginWrong = R"({"access_token":42})";
  struct Case {
    std::string name;
    std::vector<std::tuple<int, std::string, std::string>> answers;  // in order
    std::string want;
  } cases[] = {
      {"other flows only",
       {{200, "", R"({"flows":[{"type":"m.login.sso"},{"type":"m.login.token"}]})"}},
       "none of the server login flows are supported: m.login.sso, m.login.token"},
      {"no flows", {{200, "", R"({"flows":[]})"}}, "none of the server login flows are supported: "},
      {"flows refused with a Matrix error",
       {{429, "Too Many Requests", R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too many requests"})"}},
       "failed to get login flows: Too many requests"},
      {"flows refused without one", {{404, "Not Found", "<html>nope</html>"}}, "failed to get login flows: got HTTP 404 Not Found"},
      {"error body without a message", {{400, "Bad Request", "{}"}}, "failed to get login flows: got HTTP 400 Bad Request"},
      {"flows not JSON", {{200, "", "<html>"}}, "failed to get login flows: " + decodeError<apiResLoginFlows>("<html>")},
      {"flows empty", {{200, "", ""}}, "failed to get login flows: " + decodeError<apiResLoginFlows>("")},
      {"flows of the wrong shape", {{200, "", flowsWrong}}, "failed to get login flows: " + decodeError<apiResLoginFlows>(flowsWrong)},
      {"password refused",
       {{200, "", kFlows}, {403, "Forbidden", R"({"errcode":"M_FORBIDDEN","error":"Invalid username or password"})"}},
       "failed to log in: Invalid username or password"},
      {"login of the wrong shape", {{200, "", kFlows}, {200, "", loginWrong}}, "failed to log in: " + decodeError<apiResLogin>(loginWrong)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    for (const auto& [status, reason, body] : c.answers) peer->Push(status, reason, body);
    Error err;
    ready(std::string("matrix://bot:Pa55w0rd@") + kHost + "/?rooms=!r:h", &err);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(peer->Pending(), c.answers.size());
  }
}

TEST_F(Matrix, HostileRepliesGiveTheErrorWithoutHanging) {
  struct Case {
    std::string name;
    std::function<void(Peer&)> script;
    std::string want;
  } cases[] = {
      {"closed without a reply", [](Peer& p) { p.PushDrop(); },
       "failed to get login flows: server closed the connection without a reply"},
      {"redirect loop",
       [](Peer& p) { p.Default(302, "Found", "", {{"Location", "/_matrix/client/r0/login"}}); },
       "failed to get login flows: stopped after 10 redirects"},
      {"huge body", [](Peer& p) { p.Push(200, "", std::string(17 << 20, '[')); },
       "failed to get login flows: response body too large"},
      {"huge error body", [](Peer& p) { p.Push(502, "Bad Gateway", std::string(17 << 20, '{')); },
       "failed to get login flows: got HTTP 502 Bad Gateway"},
      {"deeply nested JSON", [](Peer& p) { p.Push(200, "", std::string(100000, '[')); },
       "failed to get login flows: " + decodeError<apiResLoginFlows>(std::string(100000, '['))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.script(*peer);
    Error err;
    ready(std::string("matrix://bot:Pa55w0rd@") + kHost, &err);
    EXPECT_EQ(err.text(), c.want);
  }
}

TEST_F(Matrix, SendFailuresOfTheJoinedRoomsList) {
  const std::string wrong = R"({"joined_rooms":"!a:h"})";
  struct Case {
    int status;
    std::string reason, body, want;
  } cases[] = {
      {401, "Unauthorized", R"({"errcode":"M_UNKNOWN_TOKEN","error":"Unknown access token"})",
       "failed to get joined rooms: Unknown access token"},
      {200, "", wrong, "failed to get joined rooms: " + decodeError<apiResJoinedRooms>(wrong)},
      {503, "Service Unavailable", "[1,2]", "failed to get joined rooms: got HTTP 503 Service Unavailable"},
  };
  auto s = ready(std::string("matrix://:T0kenXYZ@") + kHost);
  for (const auto& c : cases) {
    peer->Push(c.status, c.reason, c.body);
    EXPECT_EQ(SendNow(*s, "hi").text(), "1 error(s) sending message, with initial error: " + c.want);
    expectRequest("GET", joinedTarget("T0kenXYZ"));
  }
}

TEST_F(Matrix, TheTokenAppearsInNoErrorOrLogLine) {
  const std::string token = "syt_T0pS3cret";
  auto s = ready(std::string("matrix://:") + token + "@" + kHost + "/?rooms=!r:h");
  peer->PushDrop();
  Error err = SendNow(*s, "hi");
  EXPECT_EQ(err.text(),
            "1 error(s) sending message, with initial error: error joining room !r:h: server closed the connection "
            "without a reply");
  peer->Push(200, "", R"({"room_id":"!r:h"})");
  peer->Push(404, "Not Found", "");
  err = SendNow(*s, "hi");
  EXPECT_EQ(err.text(),
            "1 error(s) sending message, with initial error: failed to send message to room '!r:h': got HTTP 404 Not "
            "Found");
  for (const auto& line : log->Lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;

  // Nor does the password of a failed login.
  fresh();
  peer->Push(200, "", kFlows);
  // Twice: the client retries once on a reused connection that closes unanswered.
  peer->PushDrop();
  peer->PushDrop();
  ready(std::string("matrix://bot:") + token + "@" + kHost, &err);
  EXPECT_EQ(err.text(), "failed to log in: server closed the connection without a reply");
}

TEST_F(Matrix, DisableTLSUsesPlainHTTPForEveryRequest) {
  Peer plain(false);
  auto s = Ready<Service>("matrix://bot:pw@" + plain.HostPort() + "/?disableTLS=Yes&rooms=!r:h",
                          http::Client().WithoutProxy(), nullptr, log);
  // Nothing scripted: the flows request went over plain HTTP and failed on the empty default answer.
  EXPECT_EQ(log->Lines().front(), "Using server: http://" + plain.HostPort() + "\n");
  EXPECT_EQ(plain.Next().target, "/_matrix/client/r0/login");

  plain.Push(200, "", kFlows);
  plain.Push(200, "", kLogin);
  Error err;
  s = Ready<Service>("matrix://bot:pw@" + plain.HostPort() + "/?disableTLS=yes&rooms=!r:h",
                     http::Client().WithoutProxy(), &err);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(plain.Next().target, "/_matrix/client/r0/login");
  EXPECT_EQ(plain.Next().method, "POST");
  plain.Push(200, "", R"({"room_id":"!r:h"})");
  plain.Push(200, "", R"({"event_id":"$1"})");
  ASSERT_TRUE(SendNow(*s, "hi").ok());
  EXPECT_EQ(plain.Next().target, joinTarget("%21r:h", "S3cretT0ken"));
  auto r = plain.Next();
  EXPECT_EQ(r.target, sendTarget("%21r:h", "S3cretT0ken"));
  EXPECT_EQ(r.Header("Host"), plain.HostPort());
}

TEST_F(Matrix, ParamsAreCheckedButChangeNothing) {
  auto s = ready(std::string("matrix://:tok@") + kHost + "/?rooms=!r:h");
  types::Params bad{{"message", "x"}};
  EXPECT_EQ(SendNow(*s, "hi", &bad).text(), "message is not a valid config key [disabletls room rooms title]");
  EXPECT_EQ(peer->Pending(), 0u);
  types::Params other{{"rooms", "!other:h"}, {"title", "T"}};
  peer->Push(200, "", R"({"room_id":"!r:h"})");
  peer->Push(200, "", R"({"event_id":"$1"})");
  ASSERT_TRUE(SendNow(*s, "hi", &other).ok());
  expectRequest("POST", joinTarget("%21r:h", "tok"), "null");
  expectRequest("POST", sendTarget("%21r:h", "tok"), sendBody("hi"));
}

TEST(MatrixConfig, URLErrors) {
  Config probe;
  const std::string notABool = format::PropKeyResolver<Config>(probe).Set("disabletls", "maybe").text();
  ASSERT_FALSE(notABool.empty());
  testpeers::ExpectURLErrors<Config>({
      {"matrix://:t@h/?foo=1", "foo is not a valid config key [disabletls room rooms title]"},
      {"matrix://:t@h/?disableTLS=maybe", notABool},
      {"matrix://:t@h/?DisableTLS=yes&Rooms=a", ""},
  });
}

TEST(MatrixConfig, URLRoundTrips) {
  auto fields = [](const Config& c) { return std::tie(c.User, c.Password, c.Host, c.DisableTLS, c.Rooms, c.Title); };
  struct Case {
    std::string raw, want;
    std::vector<std::string> rooms;
  } cases[] = {
      {"matrix://u:p%40ss@h.example:8448/?rooms=a,%23b,!c:h&title=T&disableTLS=yes",
       "matrix://u:p%40ss@h.example:8448?disabletls=Yes&rooms=%23a%2C%23b%2C%21c%3Ah&title=T",
       {"#a", "#b", "!c:h"}},
      {"matrix://:tok@h", "matrix://:tok@h?", {}},
      {"matrix://h", "matrix://:@h?", {}},
      {"matrix://:t@h?room=a&rooms=b", "matrix://:t@h?rooms=%23b", {"#b"}},
      {"matrix://:t@h?rooms=", "matrix://:t@h?", {}},
      {"matrix://:t@h?rooms=a,,!b", "matrix://:t@h?rooms=%23a%2C%21b", {"#a", "!b"}},
  };
  for (const auto& c : cases) {
    testpeers::ExpectRoundTrips<Config>(fields, {{c.raw, c.want}});
    Config config;
    ASSERT_TRUE(config.SetURL(*url::Parse(c.raw)).ok()) << c.raw;
    EXPECT_EQ(config.Rooms, c.rooms) << c.raw;
  }
}

// The check at start and `brimlet verify` read a login URL without logging in.
TEST(MatrixConfig, CheckedWithoutARequest) {
  Peer plain(false);
  const std::string base = "matrix://bot:pw@" + plain.HostPort() + "/?disableTLS=yes";
  EXPECT_TRUE(brimlet::Check(base + "&rooms=!r:h").ok());
  EXPECT_EQ(brimlet::Check(base + "&foo=1").text(), "foo is not a valid config key [disabletls room rooms title]");
  auto configured = router::ServiceRouter().Configure(base);
  ASSERT_TRUE(configured) << configured.error().text();
  EXPECT_EQ((*configured)->GetConfig()->GetURL().String(),
            "matrix://bot:pw@" + plain.HostPort() + "?disabletls=Yes");
  EXPECT_EQ(plain.Pending(), 0u);
}

TEST(MatrixConfig, RegisteredAndDocumented) {
  testpeers::ExpectRegisteredAndDocumented<Service>(
      "matrix", {"rooms (alias room)", "Room aliases, or with ! prefix, room IDs"});
}

}  // namespace
}  // namespace brimlet::services::matrix
