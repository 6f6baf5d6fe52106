// The SMTP client against scripted and real servers on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "lib/smtpclient/smtpclient.hpp"
#include "peers/smtp_peers.hpp"

namespace brimlet::smtpclient {
namespace {

using namespace std::chrono_literals;
using testpeers::Loop;
using testpeers::NodePeer;
using testpeers::ScriptedServer;
using testpeers::TestCA;
using S = ScriptedServer::Script;
using J = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Client connect(Loop& run, int port, Timeouts t = {}) {
  auto conn = run(Dial("127.0.0.1", std::uint16_t(port), t));
  EXPECT_TRUE(conn) << conn.error().text();
  auto c = run(Client::New(std::move(*conn), "127.0.0.1"));
  EXPECT_TRUE(c) << c.error().text();
  return std::move(*c);
}

TEST(SMTPClient, ExtensionsKeepTheServersSpellingAndLookupsUpperCaseTheName) {
  Loop run;
  ScriptedServer srv(S{{"EHLO", {"250-scripted hello\r\n250-STARTTLS\r\n250-AUTH PLAIN CRAM-MD5\r\n"
                                "250-size 1000\r\n250 8BITMIME"}}});
  Client c = connect(run, srv.port());
  ASSERT_TRUE(run(c.Hello("client.test")).ok());
  EXPECT_EQ(run(c.Extension("StartTLS")), std::make_pair(true, std::string()));
  EXPECT_EQ(run(c.Extension("auth")), std::make_pair(true, std::string("PLAIN CRAM-MD5")));
  EXPECT_FALSE(run(c.Extension("SIZE")).first);  // written in lower case by the server
  EXPECT_FALSE(run(c.Extension("PIPELINING")).first);
  ASSERT_TRUE(run(c.Quit()).ok());
  EXPECT_THAT(srv.Commands(), ElementsAre("EHLO client.test", "QUIT"));
}

TEST(SMTPClient, HeloWhenEhloIsRefused) {
  Loop run;
  ScriptedServer srv(S{{"EHLO", {"502 not implemented"}}, {"HELO", {"250 hi"}}});
  Client c = connect(run, srv.port());
  ASSERT_TRUE(run(c.Hello("client.test")).ok());
  EXPECT_FALSE(run(c.Extension("8BITMIME")).first);
  ASSERT_TRUE(run(c.Mail("a@b.test")).ok());
  EXPECT_THAT(srv.Commands(), ElementsAre("EHLO client.test", "HELO client.test", "MAIL FROM:<a@b.test>"));
}

TEST(SMTPClient, HelloFailsWhenBothAreRefused) {
  Loop run;
  ScriptedServer srv(S{{"EHLO", {"502 no"}}, {"HELO", {"550 go away"}}});
  Client c = connect(run, srv.port());
  Error err = run(c.Hello("x"));
  EXPECT_EQ(err.text(), "550 go away");
  ASSERT_NE(err.As<ReplyError>(), nullptr);
  EXPECT_EQ(err.As<ReplyError>()->Code(), 550);
}

TEST(SMTPClient, GreetingMustBe220) {
  Loop run;
  struct Case {
    std::string greeting;
    std::string error;
  };
  for (const auto& tc : std::vector<Case>{
           {"554-no service\r\n554 for you", "554 no service\nfor you"},
           {"250 hello", "250 hello"},
           {"hello there", "malformed reply: \"hello there\""},
           {"220-first\r\n221 second", "malformed reply: \"221 second\""},
           {"<drop>", "read: EOF"},
       }) {
    ScriptedServer srv(S{{"greeting", {tc.greeting}}});
    auto conn = run(Dial("127.0.0.1", std::uint16_t(srv.port())));
    ASSERT_TRUE(conn);
    auto c = run(Client::New(std::move(*conn), "127.0.0.1"));
    ASSERT_FALSE(c) << tc.greeting;
    EXPECT_EQ(c.error().text(), tc.error);
  }
}

TEST(SMTPClient, DialReportsTheReasonWithoutTheAddress) {
  Loop run;
  int port;
  {
    ScriptedServer closed(S{});
    port = closed.port();
  }
  auto conn = run(Dial("127.0.0.1", std::uint16_t(port)));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "dial tcp: Connection refused");
}

TEST(SMTPClient, MailAddsBodyAndUTF8WhenAdvertised) {
  Loop run;
  ScriptedServer srv(S{{"EHLO", {"250-scripted\r\n250-8BITMIME\r\n250 SMTPUTF8"}}});
  Client c = connect(run, srv.port());
  ASSERT_TRUE(run(c.Hello("h")).ok());
  ASSERT_TRUE(run(c.Mail("a+tag@b.test")).ok());
  ASSERT_TRUE(run(c.Rcpt("c@d.test")).ok());
  EXPECT_THAT(srv.Commands(),
              ElementsAre("EHLO h", "MAIL FROM:<a+tag@b.test> BODY=8BITMIME SMTPUTF8", "RCPT TO:<c@d.test>"));
}

TEST(SMTPClient, RcptAccepts251AndRefusesOthers) {
  Loop run;
  ScriptedServer srv(S{{"RCPT", {"251 will forward", "550 5.1.1 no such user"}}});
  Client c = connect(run, srv.port());
  ASSERT_TRUE(run(c.Mail("a@b")).ok());
  EXPECT_TRUE(run(c.Rcpt("one@b")).ok());
  EXPECT_EQ(run(c.Rcpt("two@b")).text(), "550 5.1.1 no such user");
}

TEST(SMTPClient, LinesWithCRLFOrNULAreRefusedBeforeSending) {
  Loop run;
  ScriptedServer srv(S{});
  Client c = connect(run, srv.port());
  EXPECT_EQ(run(c.Hello("h\r\nMAIL FROM:<x>")).text(), "a line must not contain CR, LF or NUL");
  ASSERT_TRUE(run(c.Hello("h")).ok());
  for (std::string bad : std::vector<std::string>{"a@b>\r\nRCPT TO:<evil@x", "a@b\n", std::string("a@b\0c", 5), "a\r@b"}) {
    EXPECT_EQ(run(c.Mail(bad)).text(), "a line must not contain CR, LF or NUL");
    EXPECT_EQ(run(c.Rcpt(bad)).text(), "a line must not contain CR, LF or NUL");
  }
  ASSERT_TRUE(run(c.Quit()).ok());
  EXPECT_THAT(srv.Commands(), ElementsAre("EHLO h", "QUIT"));
}

struct DataCase {
  std::vector<std::string> writes;
  std::string wire;
};

const std::vector<DataCase> kDataCases = {
    {{""}, ".\r\n"},
    {{"a\nb"}, "a\r\nb\r\n.\r\n"},
    {{"a\r\nb\r\n"}, "a\r\nb\r\n.\r\n"},
    {{".x\n..y\n."}, "..x\r\n...y\r\n..\r\n.\r\n"},
    {{"a\rb"}, "a\r\nb\r\n.\r\n"},
    {{"a\r"}, "a\r\n.\r\n"},
    {{"x\r.\rQUIT\r"}, "x\r\n..\r\nQUIT\r\n.\r\n"},
    {{"x\n.\rRSET\n"}, "x\r\n..\r\nRSET\r\n.\r\n"},
    {{"a\r", "\nb", "\r", "\r\n.", "c"}, "a\r\nb\r\n\r\n..c\r\n.\r\n"},
    {{"no dot.\n in.middle"}, "no dot.\r\n in.middle\r\n.\r\n"},
};

TEST(SMTPClient, DataEncoderEndsLinesWithCRLFAndStuffsDots) {
  for (const auto& tc : kDataCases) {
    DataEncoder enc;
    std::string out;
    for (const auto& s : tc.writes) enc.Encode(s, out);
    enc.Finish(out);
    EXPECT_EQ(out, tc.wire) << ::testing::PrintToString(tc.writes);
  }
}

TEST(SMTPClient, DataStreamEndsLinesWithCRLFAndStuffsDots) {
  Loop run;
  for (const auto& tc : kDataCases) {
    ScriptedServer srv(S{});
    Client c = connect(run, srv.port());
    ASSERT_TRUE(run(c.Mail("a@b")).ok());
    ASSERT_TRUE(run(c.Rcpt("c@d")).ok());
    auto w = run(c.Data());
    ASSERT_TRUE(w);
    for (const auto& s : tc.writes) ASSERT_TRUE(run(w->Write(s)).ok());
    ASSERT_TRUE(run(w->Close()).ok());
    ASSERT_TRUE(run(c.Quit()).ok());
    ASSERT_TRUE(srv.WaitClosed());
    std::string got = srv.Received();
    auto start = got.find("DATA\r\n");
    ASSERT_NE(start, std::string::npos);
    got = got.substr(start + 6);
    EXPECT_EQ(got, tc.wire + "QUIT\r\n") << ::testing::PrintToString(tc.writes);
  }
}

TEST(SMTPClient, LargeDataIsSentWhole) {
  Loop run;
  ScriptedServer srv(S{});
  Client c = connect(run, srv.port());
  ASSERT_TRUE(run(c.Mail("a@b")).ok());
  ASSERT_TRUE(run(c.Rcpt("c@d")).ok());
  auto w = run(c.Data());
  ASSERT_TRUE(w);
  std::string line(999, 'x');
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(run(w->Write(line + "\n")).ok());
  ASSERT_TRUE(run(w->Close()).ok());
  ASSERT_TRUE(run(c.Quit()).ok());
  ASSERT_TRUE(srv.WaitClosed());
  EXPECT_NE(srv.Received().find("DATA\r\n" + std::string(999, 'x') + "\r\n"), std::string::npos);
  EXPECT_EQ(srv.Received().size(), std::string("EHLO localhost\r\nMAIL FROM:<a@b> BODY=8BITMIME\r\n"
                                               "RCPT TO:<c@d>\r\nDATA\r\n.\r\nQUIT\r\n")
                                           .size() +
                                       300 * 1001);
}

TEST(SMTPClient, EndOfDataReplyIsChecked) {
  Loop run;
  ScriptedServer srv(S{{".", {"554 5.7.1 spam"}}});
  Client c = connect(run, srv.port());
  ASSERT_TRUE(run(c.Mail("a@b")).ok());
  ASSERT_TRUE(run(c.Rcpt("c@d")).ok());
  auto w = run(c.Data());
  ASSERT_TRUE(w);
  ASSERT_TRUE(run(w->Write("hi")).ok());
  EXPECT_EQ(run(w->Close()).text(), "554 5.7.1 spam");
  EXPECT_EQ(run(w->Write("more")).text(), "write on closed data stream");
}

TEST(SMTPClient, SilentServerHitsTheTimeLimit) {
  Loop run;
  ScriptedServer srv(S{{"MAIL", {"<silent>"}}});
  Timeouts t;
  t.command = 2s;
  Client c = connect(run, srv.port(), t);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(c.Mail("a@b")).text(), "read: i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_EQ(run(c.Rcpt("c@d")).text(), "write: use of closed connection");
}

TEST(SMTPClient, SilentGreetingHitsTheTimeLimit) {
  Loop run;
  ScriptedServer srv(S{{"greeting", {"<silent>"}}});
  Timeouts t;
  t.command = 2s;
  auto conn = run(Dial("127.0.0.1", std::uint16_t(srv.port()), t));
  ASSERT_TRUE(conn);
  auto c = run(Client::New(std::move(*conn), "127.0.0.1"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "read: i/o timeout");
}

TEST(SMTPClient, DroppedConnectionIsAnError) {
  Loop run;
  ScriptedServer srv(S{{"RCPT", {"<drop>"}}});
  Client c = connect(run, srv.port());
  ASSERT_TRUE(run(c.Mail("a@b")).ok());
  Error err = run(c.Rcpt("c@d"));
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.text(), ::testing::AnyOf("read: EOF", "read: Connection reset by peer"));
}

TEST(SMTPClient, CancellationDropsTheConnectionAndIsAnError) {
  Loop run;
  for (bool duringHello : {false, true}) {
    ScriptedServer srv(S{{duringHello ? "EHLO" : "MAIL", {"<silent>"}}});
    Client c = connect(run, srv.port());
    auto start = std::chrono::steady_clock::now();
    if (duringHello) {
      // The HELO fallback finds the connection closed.
      EXPECT_EQ(run(c.Hello("h"), 100ms).text(), "write: use of closed connection");
    } else {
      EXPECT_EQ(run(c.Mail("a@b"), 100ms).text(), "read: operation was canceled");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(srv.WaitClosed());
    EXPECT_EQ(run(c.Rcpt("c@d")).text(), "write: use of closed connection");
  }
  {
    // A caller that goes on after its cancellation: the next step refuses at once
    // instead of waiting out a time limit.
    ScriptedServer srv(S{});
    Client c = connect(run, srv.port());
    ASSERT_TRUE(run(c.Hello("h")).ok());
    auto waitThenMail = [&]() -> asio::awaitable<Error> {
      co_await asio::this_coro::throw_if_cancelled(false);
      asio::steady_timer wait(co_await asio::this_coro::executor, 20s);
      co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      co_return co_await c.Mail("a@b");
    };
    EXPECT_EQ(run(waitThenMail(), 100ms).text(), "write: operation was canceled");
    EXPECT_TRUE(srv.WaitClosed());
    EXPECT_THAT(srv.Commands(), ElementsAre("EHLO h"));
  }
}

// ---- AUTH ----

TEST(SMTPClientAuth, PlainRefusesClearTextToARemoteServer) {
  struct Case {
    std::string name;
    bool tls;
    std::string error;
  };
  for (const auto& tc : std::vector<Case>{
           {"mail.example.com", false, "unencrypted connection"},
           {"10.0.0.1", false, "unencrypted connection"},
           {"localhost", false, ""},
           {"127.0.0.1", false, ""},
           {"::1", false, ""},
           {"mail.example.com", true, ""},
       }) {
    auto a = PlainAuth("", "user", "secret", tc.name);
    auto start = a->Start(ServerInfo{tc.name, tc.tls, {"PLAIN"}});
    if (tc.error.empty()) {
      ASSERT_TRUE(start) << tc.name;
      EXPECT_EQ(start->proto, "PLAIN");
      EXPECT_EQ(start->toServer, std::string("\0user\0secret", 12));
    } else {
      ASSERT_FALSE(start) << tc.name;
      EXPECT_EQ(start.error().text(), tc.error);
    }
  }
  auto a = PlainAuth("", "user", "secret", "mail.example.com");
  EXPECT_EQ(a->Start(ServerInfo{"other.example.com", true, {}}).error().text(), "wrong host name");
}

TEST(SMTPClientAuth, PlainRefusalSendsNothing) {
  Loop run;
  ScriptedServer srv(S{});
  auto conn = run(Dial("127.0.0.1", std::uint16_t(srv.port())));
  ASSERT_TRUE(conn);
  auto c = run(Client::New(std::move(*conn), "mail.example.com"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(run(c->Hello("h")).ok());
  auto a = PlainAuth("", "u", "p", "mail.example.com");
  EXPECT_EQ(run(c->Authenticate(*a)).text(), "unencrypted connection");
  ASSERT_TRUE(run(c->Quit()).ok());
  EXPECT_THAT(srv.Commands(), ElementsAre("EHLO h", "QUIT"));
}

TEST(SMTPClientAuth, CramMD5AnswersWithTheHexDigest) {
  auto a = CRAMMD5Auth("tim", "tanstaaftanstaaf");
  auto start = a->Start(ServerInfo{});
  ASSERT_TRUE(start);
  EXPECT_EQ(start->proto, "CRAM-MD5");
  EXPECT_FALSE(start->toServer);
  auto next = a->Next("<1896.697170952@postoffice.reston.mci.net>", true);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, "tim b913a602c7eda7a495b4e6e7334d3890");
  auto last = a->Next("ok", false);
  ASSERT_TRUE(last);
  EXPECT_FALSE(*last);
}

TEST(SMTPClientAuth, WireFormOfTheExchange) {
  Loop run;
  ScriptedServer srv(S{{"AUTH", {"334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+"}},
                      {"other", {"235 ok"}}});
  Client c = connect(run, srv.port());
  auto a = CRAMMD5Auth("tim", "tanstaaftanstaaf");
  ASSERT_TRUE(run(c.Authenticate(*a)).ok());
  EXPECT_THAT(srv.Commands(), ElementsAre("EHLO localhost", "AUTH CRAM-MD5",
                                          "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw"));
}

TEST(SMTPClientAuth, RefusalIsTheServersReply) {
  Loop run;
  ScriptedServer srv(S{{"AUTH", {"535 5.7.8 bad credentials"}}});
  Client c = connect(run, srv.port());
  auto a = PlainAuth("", "u", "p", "127.0.0.1");
  Error err = run(c.Authenticate(*a));
  EXPECT_EQ(err.text(), "535 5.7.8 bad credentials");
  EXPECT_THAT(srv.Commands(), ElementsAre("EHLO localhost", "AUTH PLAIN AHUAcA=="));
}

TEST(SMTPClientAuth, GarbledChallengeCancelsTheExchange) {
  Loop run;
  ScriptedServer srv(S{{"AUTH", {"334 !!!not base64"}}, {"*", {"501 cancelled"}}});
  Client c = connect(run, srv.port());
  auto a = CRAMMD5Auth("u", "p");
  EXPECT_EQ(run(c.Authenticate(*a)).text(), "malformed challenge: \"!!!not base64\"");
  EXPECT_THAT(srv.Commands(), ElementsAre("EHLO localhost", "AUTH CRAM-MD5", "*"));
}

TEST(SMTPClientAuth, AgainstSmtpServer) {
  Loop run;
  NodePeer peer(J{{"users", {{"alice", "s3cret"}}}});
  for (bool cram : {false, true}) {
    for (std::string pass : {"s3cret", "wrong"}) {
      Client c = connect(run, peer.port());
      ASSERT_TRUE(run(c.Hello("h")).ok());
      auto a = cram ? CRAMMD5Auth("alice", pass) : PlainAuth("", "alice", pass, "127.0.0.1");
      Error err = run(c.Authenticate(*a));
      if (pass == "wrong") {
        ASSERT_FALSE(err.ok());
        EXPECT_THAT(err.text(), HasSubstr("535"));
      } else {
        EXPECT_TRUE(err.ok()) << err.text();
      }
      c.Close();
    }
  }
  auto auths = peer.WaitFor("auth", 4);
  ASSERT_EQ(auths.size(), 4u);
  EXPECT_EQ(auths[0]["method"], "PLAIN");
  EXPECT_EQ(auths[0]["ok"], true);
  EXPECT_EQ(auths[1]["ok"], false);
  EXPECT_EQ(auths[2]["method"], "CRAM-MD5");
  EXPECT_EQ(auths[2]["ok"], true);
  EXPECT_EQ(auths[3]["ok"], false);
}

// ---- TLS ----

class SMTPClientTLS : public ::testing::Test {
 protected:
  const TestCA& ca = TestCA::Get();
};

TEST_F(SMTPClientTLS, StartTLSThenEhloAgain) {
  Loop run;
  testpeers::ScopedCertFile trust(ca.caFile);
  NodePeer peer(J{{"key", ca.keyFile}, {"cert", ca.certFile}});
  Client c = connect(run, peer.port());
  ASSERT_TRUE(run(c.Hello("h")).ok());
  ASSERT_TRUE(run(c.Extension("STARTTLS")).first);
  ASSERT_FALSE(c.IsTLS());
  Error err = run(c.StartTLS("127.0.0.1"));
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(c.IsTLS());
  EXPECT_FALSE(run(c.Extension("STARTTLS")).first);
  ASSERT_TRUE(run(c.Mail("a@b.test")).ok());
  ASSERT_TRUE(run(c.Rcpt("c@d.test")).ok());
  auto w = run(c.Data());
  ASSERT_TRUE(w);
  ASSERT_TRUE(run(w->Write("Subject: x\n\nbody\n")).ok());
  ASSERT_TRUE(run(w->Close()).ok());
  ASSERT_TRUE(run(c.Quit()).ok());
  auto msgs = peer.WaitFor("message");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["secure"], true);
  EXPECT_EQ(testpeers::FromHex(msgs[0]["hex"]), "Subject: x\r\n\r\nbody\r\n");
  EXPECT_THAT(peer.Commands(), ElementsAre("EHLO h", "STARTTLS", "EHLO h", "MAIL FROM:<a@b.test> BODY=8BITMIME SMTPUTF8",
                                           "RCPT TO:<c@d.test>", "DATA", "QUIT"));
}

TEST_F(SMTPClientTLS, ImplicitTLSWithHostNameAndAddress) {
  Loop run;
  testpeers::ScopedCertFile trust(ca.caFile);
  NodePeer peer(J{{"secure", true}, {"key", ca.keyFile}, {"cert", ca.certFile}});
  for (std::string name : {"localhost", "127.0.0.1"}) {
    auto conn = run(DialTLS("127.0.0.1", std::uint16_t(peer.port()), name));
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_TRUE(conn->IsTLS());
    auto c = run(Client::New(std::move(*conn), name));
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_TRUE(c->IsTLS());
    ASSERT_TRUE(run(c->Hello("h")).ok());
    ASSERT_TRUE(run(c->Quit()).ok());
  }
}

TEST_F(SMTPClientTLS, VerificationFailures) {
  Loop run;
  NodePeer peer(J{{"secure", true}, {"key", ca.keyFile}, {"cert", ca.certFile}});
  struct Case {
    std::string trust;
    std::string name;
    std::string error;
  };
  for (const auto& tc : std::vector<Case>{
           {ca.otherCAFile, "localhost", "tls: certificate verify failed: unable to get local issuer certificate"},
           {ca.caFile, "mail.example.com", "tls: certificate verify failed: hostname mismatch"},
           {ca.caFile, "127.0.0.3", "tls: certificate verify failed: IP address mismatch"},
       }) {
    testpeers::ScopedCertFile trust(tc.trust);
    auto conn = run(DialTLS("127.0.0.1", std::uint16_t(peer.port()), tc.name));
    ASSERT_FALSE(conn) << tc.name;
    EXPECT_EQ(conn.error().text(), tc.error);
  }
}

TEST_F(SMTPClientTLS, StartTLSRefusedOrUnverified) {
  Loop run;
  {
    ScriptedServer srv(S{{"EHLO", {"250-x\r\n250 STARTTLS"}}, {"STARTTLS", {"454 4.7.0 TLS not available"}}});
    Client c = connect(run, srv.port());
    EXPECT_EQ(run(c.StartTLS("127.0.0.1")).text(), "454 4.7.0 TLS not available");
  }
  {
    testpeers::ScopedCertFile trust(ca.otherCAFile);
    NodePeer peer(J{{"key", ca.keyFile}, {"cert", ca.certFile}});
    Client c = connect(run, peer.port());
    EXPECT_EQ(run(c.StartTLS("127.0.0.1")).text(),
              "tls: certificate verify failed: unable to get local issuer certificate");
  }
}

TEST_F(SMTPClientTLS, DataSentInTheClearAfterTheStartTLSReplyIsRefused) {
  Loop run;
  ScriptedServer srv(S{{"STARTTLS", {"220 go ahead\r\n250 injected"}}});
  Client c = connect(run, srv.port());
  EXPECT_EQ(run(c.StartTLS("127.0.0.1")).text(), "tls: server sent data after its STARTTLS reply");
}

}  // namespace
}  // namespace brimlet::smtpclient
