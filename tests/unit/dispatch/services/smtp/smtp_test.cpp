// The smtp service: configuration from the URL, and whole sends against real servers on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "peers/capture_logger.hpp"
#include "dispatch/services/smtp/failures.hpp"
#include "dispatch/router/router.hpp"
#include "dispatch/services/smtp/smtp.hpp"
#include "peers/service_peer.hpp"
#include "peers/smtp_peers.hpp"

namespace brimlet::services::smtp {
namespace {

using namespace std::chrono_literals;
using testpeers::FromHex;
using testpeers::NodePeer;
using testpeers::ScriptedServer;
using testpeers::TestCA;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using S = ScriptedServer::Script;
using J = nlohmann::json;

using Lines = testpeers::CaptureLogger;

url::URL parse(const std::string& raw) {
  auto u = url::Parse(raw);
  EXPECT_TRUE(u) << raw;
  return u ? *u : url::URL{};
}

std::string local(int port, std::string_view userinfo = "") {
  return fmt::format("smtp://{}127.0.0.1:{}/", userinfo, port);
}

struct Mail {
  std::map<std::string, std::string> headers;
  std::vector<std::string> headerNames;
  std::string body;
};

Mail parseMail(const std::string& wire) {
  Mail m;
  auto end = wire.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos);
  std::string head = wire.substr(0, end);
  m.body = wire.substr(end + 4);
  std::size_t pos = 0;
  while (pos <= head.size()) {
    auto nl = head.find("\r\n", pos);
    std::string line = head.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    auto colon = line.find(": ");
    EXPECT_NE(colon, std::string::npos) << line;
    m.headers[line.substr(0, colon)] = line.substr(colon + 2);
    m.headerNames.push_back(line.substr(0, colon));
    if (nl == std::string::npos) break;
    pos = nl + 2;
  }
  return m;
}

Error send(const std::string& rawURL, std::string_view message, types::Params* params = nullptr,
           std::shared_ptr<Lines> log = nullptr, const std::map<std::string, std::string>& templates = {}) {
  Service s;
  if (Error err = async::RunSync(s.Initialize(parse(rawURL), log)); !err.ok()) return err;
  for (const auto& [id, body] : templates) EXPECT_TRUE(s.SetTemplateString(id, body).ok());
  return async::RunSync(s.Send(message, params));
}

J first(NodePeer& peer, const std::string& event) {
  auto v = peer.WaitFor(event);
  EXPECT_FALSE(v.empty()) << event;
  return v.empty() ? J::object() : v[0];
}

std::string wire(const J& msg) { return FromHex(msg.value("hex", "")); }

// ---- configuration ----

TEST(SMTPConfig, InitializeFillsTheConfigurationAndPicksTheAuth) {
  struct Case {
    std::string url;
    authType auth;
    std::string user, pass;
  };
  for (const auto& tc : std::vector<Case>{
           {"smtp://mail.example.com/?from=a@b&to=c@d", authType::None, "", ""},
           {"smtp://bob@mail.example.com/?from=a@b&to=c@d", authType::Plain, "bob", ""},
           {"smtp://bob:pw@mail.example.com/?from=a@b&to=c@d&auth=Unknown", authType::Plain, "bob", "pw"},
           {"smtp://mail.example.com/?from=a@b&to=c@d&auth=unknown", authType::None, "", ""},
           {"smtp://bob:pw@mail.example.com/?from=a@b&to=c@d&auth=CRAMMD5", authType::CRAMMD5, "bob", "pw"},
           {"smtp://bob:tok@mail.example.com/?from=a@b&to=c@d&auth=oauth2", authType::OAuth2, "bob", "tok"},
           {"smtp://mail.example.com/?from=a@b&to=c@d&auth=None", authType::None, "", ""},
       }) {
    Service s;
    ASSERT_TRUE(async::RunSync(s.Initialize(parse(tc.url), nullptr)).ok()) << tc.url;
    const Config& c = s.config();
    EXPECT_EQ(c.Auth, tc.auth) << tc.url;
    EXPECT_EQ(c.Username, tc.user);
    EXPECT_EQ(c.Password, tc.pass);
    EXPECT_EQ(c.Host, "mail.example.com");
    EXPECT_EQ(c.Port, 25);
    EXPECT_EQ(c.Subject, "");
    EXPECT_EQ(c.FromName, "");
    EXPECT_EQ(c.Encryption, encMethod::Auto);
    EXPECT_TRUE(c.UseStartTLS);
    EXPECT_FALSE(c.UseHTML);
    EXPECT_EQ(c.ClientHost, "localhost");
  }
}

TEST(SMTPConfig, QueryKeysAndAliases) {
  Service s;
  ASSERT_TRUE(async::RunSync(s.Initialize(parse("smtp://h:587/?FROM=a+tag@b&toaddresses=x@y,z@w&title=Hi+there&fromname=Me"
                                  "&encryption=ImplicitTLS&starttls=no&usehtml=yes&clienthost=auto"),
                            nullptr)).ok());
  const Config& c = s.config();
  EXPECT_EQ(c.Port, 587);
  EXPECT_EQ(c.FromAddress, "a tag@b");  // until FixEmailTags at send time
  EXPECT_THAT(c.ToAddresses, ElementsAre("x@y", "z@w"));
  EXPECT_EQ(c.Subject, "Hi there");
  EXPECT_EQ(c.FromName, "Me");
  EXPECT_EQ(c.Encryption, encMethod::ImplicitTLS);
  EXPECT_FALSE(c.UseStartTLS);
  EXPECT_TRUE(c.UseHTML);
  EXPECT_EQ(c.ClientHost, "auto");
  Config fixed = c.Clone();
  fixed.FixEmailTags();
  EXPECT_EQ(fixed.FromAddress, "a+tag@b");
}

TEST(SMTPConfig, PortThatDoesNotFitKeeps25) {
  for (std::string host : {"h:70000", "h:65536", "h:", "h:abc", "h"}) {
    Config c;
    url::URL u = parse("smtp://h/?from=a@b&to=c@d");
    u.host = host;
    ASSERT_TRUE(c.SetURL(u).ok()) << host;
    EXPECT_EQ(c.Port, 25) << host;
  }
  Config c;
  ASSERT_TRUE(c.SetURL(parse("smtp://h:65535/?from=a@b&to=c@d")).ok());
  EXPECT_EQ(c.Port, 65535);
}

TEST(SMTPConfig, InitializeErrorsAreReturnedUnwrapped) {
  struct Case {
    std::string url;
    std::string error;
  };
  for (const auto& tc : std::vector<Case>{
           {"smtp://h/?to=c@d", "fromAddress missing from config URL"},
           {"smtp://h/?from=a@b", "toAddress missing from config URL"},
           {"smtp://h/", "fromAddress missing from config URL"},
       }) {
    Service s;
    Error err = async::RunSync(s.Initialize(parse(tc.url), nullptr));
    EXPECT_EQ(err.text(), tc.error);
    EXPECT_EQ(failures::IDOf(err), -1);
  }
  Service s;
  Error err = async::RunSync(s.Initialize(parse("smtp://h/?from=a@b&to=c@d&bogus=1"), nullptr));
  EXPECT_THAT(err.text(), HasSubstr("bogus is not a valid config key"));
  EXPECT_EQ(failures::IDOf(err), -1);
  EXPECT_FALSE(async::RunSync(s.Initialize(parse("smtp://h/?from=a@b&to=c@d&auth=Kerberos"), nullptr)).ok());
  EXPECT_FALSE(async::RunSync(s.Initialize(parse("smtp://h/?from=a@b&to=c@d&usehtml=maybe"), nullptr)).ok());
}

TEST(SMTPConfig, GetURLWritesEveryChangedKey) {
  Service s;
  ASSERT_TRUE(async::RunSync(s.Initialize(parse("smtp://user:p%40ss@mail.example.com:587/?from=a@b&to=c@d,e@f&fromname=Me+Too"),
                            nullptr)).ok());
  EXPECT_EQ(s.config().GetURL().String(),
            "smtp://user:p%40ss@mail.example.com:587/?auth=Plain&fromaddress=a%40b&fromname=Me+Too&subject="
            "&toaddresses=c%40d%2Ce%40f");
  Config bare;
  ASSERT_TRUE(bare.SetURL(parse("smtp://h/?from=a@b&to=c@d")).ok());
  EXPECT_EQ(bare.GetURL().String(), "smtp://h:25/?fromaddress=a%40b&subject=&toaddresses=c%40d");
}

auto configFields(const Config& c) {
  return std::tie(c.Host, c.Username, c.Password, c.Port, c.FromAddress, c.FromName, c.ToAddresses, c.Subject, c.Auth,
                  c.Encryption, c.UseStartTLS, c.UseHTML, c.ClientHost);
}

TEST(SMTPConfig, GetURLReadsBackIntoTheSameConfiguration) {
  testpeers::ExpectRoundTrips<Config>(configFields, {
      {"smtp://u:pw@h:2525/?from=a@b&to=c@d,e@f&subject=Sub&fromname=N&auth=CRAMMD5&encryption=ExplicitTLS"
       "&starttls=No&usehtml=Yes&clienthost=auto",
       "smtp://u:pw@h:2525/?auth=CRAMMD5&clienthost=auto&encryption=ExplicitTLS&fromaddress=a%40b&fromname=N"
       "&subject=Sub&toaddresses=c%40d%2Ce%40f&usehtml=Yes&usestarttls=No"},
      {"smtp://u@h:465/?from=a@b&to=c@d&auth=OAuth2&encryption=None",
       "smtp://u@h:465/?auth=OAuth2&encryption=None&fromaddress=a%40b&subject=&toaddresses=c%40d"},
  });
  // The default subject is left out of the query, so it reads back empty.
  Config a;
  ASSERT_TRUE(a.SetURL(parse("smtp://h/?from=a@b&to=c@d&subject=Brimlet+Notification")).ok());
  Config b;
  ASSERT_TRUE(b.SetURL(a.GetURL()).ok()) << a.GetURL().String();
  EXPECT_EQ(b.Subject, "");
  b.Subject = a.Subject;
  EXPECT_EQ(configFields(b), configFields(a));
  EXPECT_EQ(b.GetURL(), a.GetURL());
}

TEST(SMTPConfig, IPv6HostReadsBack) {
  testpeers::ExpectRoundTrips<Config>(configFields, {
      {"smtp://[::1]:2525/?from=a@b&to=c@d", "smtp://[::1]:2525/?fromaddress=a%40b&subject=&toaddresses=c%40d"},
  });
  Config c;
  ASSERT_TRUE(c.SetURL(parse("smtp://[::1]:2525/?from=a@b&to=c@d")).ok());
  EXPECT_EQ(c.Host, "::1");
  EXPECT_EQ(c.Port, 2525);
}

TEST(SMTPConfig, CloneIsIndependent) {
  Config a;
  ASSERT_TRUE(a.SetURL(parse("smtp://h/?from=a@b&to=c@d")).ok());
  Config b = a.Clone();
  b.ToAddresses.push_back("x@y");
  b.ToAddresses[0] = "changed";
  EXPECT_THAT(a.ToAddresses, ElementsAre("c@d"));
}

TEST(SMTPConfig, EnumsAndDocs) {
  Config c;
  auto enums = c.Enums();
  ASSERT_EQ(enums.size(), 2u);
  EXPECT_THAT(enums.at("Auth")->Names(), ElementsAre("None", "Plain", "CRAMMD5", "Unknown", "OAuth2"));
  EXPECT_THAT(enums.at("Encryption")->Names(), ElementsAre("None", "ExplicitTLS", "ImplicitTLS", "Auto"));
  EXPECT_EQ(String(AuthTypes.Unknown), "Unknown");
  EXPECT_EQ(String(EncMethods.Auto), "Auto");
  auto fields = *router::FieldsOf("smtp");
  ASSERT_EQ(fields.size(), 13u);
  EXPECT_EQ(fields[0].Name, "Host");
  EXPECT_EQ(fields[8].Name, "Auth");
  EXPECT_TRUE(fields[8].IsEnum());
  EXPECT_EQ(fields[8].DefaultValue, "Unknown");
  EXPECT_EQ(fields[7].Keys, (std::vector<std::string>{"subject", "title"}));
  EXPECT_EQ(fields[12].Description,
            "The client host name sent to the SMTP server during HELLO phase. If set to \"auto\" it will use the OS "
            "hostname");
}

TEST(SMTPConfig, RegisteredAndDocumented) {
  testpeers::ExpectRegisteredAndDocumented<Service>(
      "smtp", {
                  "  Host             host\n  Username         user\n  Password         password\n",
                  "  subject (alias title)  default: \"Brimlet Notification\"\n",
              });
}

TEST(SMTPAuthMechanism, OAuth2InitialResponseAndAnswers) {
  auto a = OAuth2Auth("user@example.com", "ya29.token");
  auto start = a->Start(smtpclient::ServerInfo{"smtp.example.com", true, {}});
  ASSERT_TRUE(start);
  EXPECT_EQ(start->proto, "XOAUTH2");
  EXPECT_EQ(start->toServer, std::string("user=user@example.com\x01" "auth=Bearer ya29.token\x01\x01"));
  auto challenge = a->Next("{\"status\":\"401\"}", true);
  ASSERT_TRUE(challenge && *challenge);
  EXPECT_EQ(**challenge, "");
  auto done = a->Next("2.7.0 Accepted", false);
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  for (std::string name : {"smtp.example.com", "127.0.0.2"}) {
    auto refused = a->Start(smtpclient::ServerInfo{name, false, {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "unencrypted connection");
  }
  EXPECT_TRUE(a->Start(smtpclient::ServerInfo{"localhost", false, {}}));
}

// ---- sending ----

class SMTPSend : public ::testing::Test {
 protected:
  const TestCA& ca = TestCA::Get();
  testpeers::ScopedCertFile trust{TestCA::Get().caFile};
  J tlsOpts() { return J{{"key", ca.keyFile}, {"cert", ca.certFile}}; }
};

TEST_F(SMTPSend, PlainTextMailWithTheSixHeaders) {
  NodePeer peer(J::object());
  auto log = std::make_shared<Lines>();
  Error err = send(local(peer.port()) + "?from=me+tag@example.com&to=you+box@example.com&subject=Disk+full",
                   "line one\nline two\n.hidden dot\n", nullptr, log);
  ASSERT_TRUE(err.ok()) << err.text();
  auto msgs = peer.WaitFor("message");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["from"], "me+tag@example.com");
  EXPECT_EQ(msgs[0]["to"], J::array({"you+box@example.com"}));
  Mail m = parseMail(wire(msgs[0]));
  EXPECT_THAT(m.headerNames, ::testing::UnorderedElementsAre("MIME-version", "Subject", "Date", "To", "From",
                                                              "Content-Type"));
  EXPECT_EQ(m.headers["MIME-version"], "1.0");
  EXPECT_EQ(m.headers["Subject"], "Disk full");
  EXPECT_EQ(m.headers["To"], "you+box@example.com");
  EXPECT_EQ(m.headers["From"], " <me+tag@example.com>");
  EXPECT_EQ(m.headers["Content-Type"], "text/plain; charset=\"UTF-8\"");
  EXPECT_TRUE(std::regex_match(m.headers["Date"],
                               std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3]\d )"
                                          R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} )"
                                          R"([0-2]\d:[0-5]\d:[0-6]\d [+-]\d{4})")))
      << m.headers["Date"];
  EXPECT_EQ(m.body, "line one\r\nline two\r\n.hidden dot\r\n");
  EXPECT_THAT(peer.Commands(), ElementsAre("EHLO localhost", "MAIL FROM:<me+tag@example.com> BODY=8BITMIME SMTPUTF8",
                                           "RCPT TO:<you+box@example.com>", "DATA", "QUIT"));
  EXPECT_THAT(log->Lines(), ElementsAre("Warning: StartTLS enabled, but server did not report support for it. "
                                        "Connection is NOT encrypted",
                                        "Mail successfully sent to \"you+box@example.com\"!\n"));
}

TEST_F(SMTPSend, DateHeaderUsesTheLocalZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "IST-5:30", 1);
  ::tzset();
  NodePeer peer(J{{"noEightBit", true}});
  Error err = send(local(peer.port()) + "?from=a@b&to=c@d&fromname=Alerts", "x");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  ASSERT_TRUE(err.ok()) << err.text();
  Mail m = parseMail(wire(first(peer, "message")));
  EXPECT_THAT(m.headers["Date"], ::testing::EndsWith(" +0530"));
  EXPECT_EQ(m.headers["From"], "Alerts <a@b>");
  EXPECT_EQ(m.headers["Subject"], "");
  EXPECT_THAT(peer.Commands(), ::testing::Contains("MAIL FROM:<a@b>"));
}

TEST_F(SMTPSend, ThreeRecipientsThreeTransactionsOneSession) {
  NodePeer peer(J::object());
  ASSERT_TRUE(send(local(peer.port()) + "?from=a@b&to=one@x,two@x,three@x&clienthost=relay.test", "hello").ok());
  auto msgs = peer.WaitFor("message", 3);
  ASSERT_EQ(msgs.size(), 3u);
  std::vector<std::string> tos;
  for (const auto& m : msgs) {
    ASSERT_EQ(m["to"].size(), 1u);
    tos.push_back(m["to"][0]);
    EXPECT_EQ(parseMail(wire(m)).headers["To"], m["to"][0].get<std::string>());
    EXPECT_EQ(parseMail(wire(m)).body, "hello\r\n");
  }
  EXPECT_THAT(tos, ElementsAre("one@x", "two@x", "three@x"));
  peer.WaitFor("close");
  EXPECT_EQ(peer.Events("close").size(), 1u);
  auto cmds = peer.Commands();
  ASSERT_EQ(cmds.size(), 11u);  // EHLO, three times MAIL RCPT DATA, QUIT
  EXPECT_EQ(cmds.front(), "EHLO relay.test");
  EXPECT_EQ(cmds.back(), "QUIT");
}

TEST_F(SMTPSend, RejectedSecondRecipientEndsTheSession) {
  NodePeer peer(J{{"rejectRcpt", {"two@x"}}});
  auto log = std::make_shared<Lines>();
  Error err = send(local(peer.port()) + "?from=a@b&to=one@x,two@x,three@x", "hello", nullptr, log);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "error sending message to recipient: error setting RCPT: 550 No such user here");
  EXPECT_EQ(failures::IDOf(err), 5);
  ASSERT_FALSE(err.cause().ok());
  EXPECT_EQ(failures::IDOf(err.cause()), 13);
  ASSERT_NE(err.As<smtpclient::ReplyError>(), nullptr);
  EXPECT_EQ(err.As<smtpclient::ReplyError>()->Code(), 550);
  peer.WaitFor("close");
  auto msgs = peer.Events("message");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["to"], J::array({"one@x"}));
  auto cmds = peer.Commands();
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "QUIT"), 0);
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "RCPT TO:<three@x>"), 0);
  EXPECT_THAT(log->Lines(), ::testing::Contains("Mail successfully sent to \"one@x\"!\n"));
}

TEST_F(SMTPSend, HTMLWithoutTemplatesCarriesTheTextTwice) {
  NodePeer peer(J::object());
  ASSERT_TRUE(send(local(peer.port()) + "?from=a@b&to=c@d&usehtml=yes", "<b>hi</b>").ok());
  Mail m = parseMail(wire(first(peer, "message")));
  std::smatch b;
  std::string ct = m.headers["Content-Type"];
  ASSERT_TRUE(std::regex_match(ct, b, std::regex("multipart/alternative; boundary=([0-9a-f]{1,16})"))) << ct;
  const std::string bd = b[1];
  EXPECT_NE(bd[0] == '0' && bd.size() > 1, true);
  EXPECT_EQ(m.body, "\r\n\r\n--" + bd + "\r\nContent-Type: text/plain; charset=\"UTF-8\"\r\n\r\n<b>hi</b>\r\n\r\n--" + bd +
                        "\r\nContent-Type: text/html; charset=\"UTF-8\"\r\n\r\n<b>hi</b>\r\n\r\n--" + bd + "--\r\n");
}

TEST_F(SMTPSend, HTMLWithTemplates) {
  struct Case {
    std::map<std::string, std::string> templates;
    std::string plain, html;
  };
  for (const auto& tc : std::vector<Case>{
           {{{"plain", "P[{{.message}}]"}}, "P[txt]", "txt"},
           {{{"HTML", "<p>{{ .message }}</p>"}}, "txt", "<p>txt</p>"},
           {{{"plain", "P:{{.message}}"}, {"HTML", "H:{{.message}}"}}, "P:txt", "H:txt"},
           {{{"html", "lower-case name is another template"}}, "txt", "txt"},
       }) {
    NodePeer peer(J::object());
    ASSERT_TRUE(send(local(peer.port()) + "?from=a@b&to=c@d&usehtml=yes", "txt", nullptr, nullptr, tc.templates).ok());
    Mail m = parseMail(wire(first(peer, "message")));
    std::string bd = m.headers["Content-Type"].substr(std::string("multipart/alternative; boundary=").size());
    EXPECT_EQ(m.body, "\r\n\r\n--" + bd + "\r\nContent-Type: text/plain; charset=\"UTF-8\"\r\n\r\n" + tc.plain +
                          "\r\n\r\n--" + bd + "\r\nContent-Type: text/html; charset=\"UTF-8\"\r\n\r\n" + tc.html +
                          "\r\n\r\n--" + bd + "--\r\n");
  }
  NodePeer peer(J::object());
  ASSERT_TRUE(send(local(peer.port()) + "?from=a@b&to=c@d", "txt", nullptr, nullptr, {{"plain", "only {{.message}}"}}).ok());
  EXPECT_EQ(parseMail(wire(first(peer, "message"))).body, "only txt\r\n");
}

TEST_F(SMTPSend, ConnectionSecurity) {
  struct Case {
    std::string query;
    bool implicitPeer;
    bool offerStartTLS;
    bool secure;
    std::vector<std::string> commands;
    bool warned;
  };
  const std::vector<std::string> upgraded = {"EHLO localhost", "STARTTLS", "EHLO localhost"};
  const std::vector<std::string> clear = {"EHLO localhost"};
  for (const auto& tc : std::vector<Case>{
           {"encryption=ImplicitTLS", true, true, true, clear, false},
           {"encryption=ImplicitTLS&starttls=yes", true, false, true, clear, false},
           {"encryption=Auto", false, true, true, upgraded, false},
           {"encryption=None", false, true, true, upgraded, false},
           {"encryption=ExplicitTLS", false, true, true, upgraded, false},
           {"encryption=ExplicitTLS&usestarttls=no", false, true, false, clear, false},
           {"encryption=Auto&starttls=no", false, true, false, clear, false},
           {"encryption=Auto", false, false, false, clear, true},
       }) {
    J opts = tlsOpts();
    opts["secure"] = tc.implicitPeer;
    opts["hideSTARTTLS"] = !tc.offerStartTLS;
    NodePeer peer(opts);
    auto log = std::make_shared<Lines>();
    Error err = send(local(peer.port()) + "?from=a@b&to=c@d&" + tc.query, "m", nullptr, log);
    ASSERT_TRUE(err.ok()) << tc.query << ": " << err.text();
    auto msgs = peer.WaitFor("message");
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["secure"], tc.secure) << tc.query;
    auto cmds = peer.Commands();
    cmds.resize(tc.commands.size());
    EXPECT_EQ(cmds, tc.commands) << tc.query;
    bool warned = !log->Lines().empty() && log->Lines()[0].starts_with("Warning: StartTLS enabled");
    EXPECT_EQ(warned, tc.warned) << tc.query;
  }
}

TEST_F(SMTPSend, Port465) {
  // The well-known port itself; skipped where it cannot be bound.
  {
    J opts = tlsOpts();
    opts["secure"] = true;
    opts["port"] = 465;
    NodePeer peer(opts, true);
    if (peer.port() == 0) GTEST_SKIP() << "port 465 is not available";
    ASSERT_TRUE(send("smtp://127.0.0.1:465/?from=a@b&to=c@d", "m").ok());
    EXPECT_EQ(first(peer, "message")["secure"], true);
    EXPECT_THAT(peer.Commands(), ::testing::Not(::testing::Contains("STARTTLS")));
  }
  J opts = tlsOpts();
  opts["port"] = 465;
  NodePeer peer(opts, true);
  if (peer.port() == 0) GTEST_SKIP() << "port 465 is not available";
  ASSERT_TRUE(send("smtp://127.0.0.1:465/?from=a@b&to=c@d&encryption=None", "m").ok());
  EXPECT_EQ(first(peer, "message")["secure"], true);
  EXPECT_THAT(peer.Commands(), ::testing::Contains("STARTTLS"));
}

TEST_F(SMTPSend, EachAuthMechanism) {
  struct Case {
    std::string userinfo, query;
    std::string method;
    bool secure;
  };
  for (const auto& tc : std::vector<Case>{
           {"alice:s3cret@", "", "PLAIN", false},
           {"alice:s3cret@", "&auth=Plain&encryption=ImplicitTLS", "PLAIN", true},
           {"alice:s3cret@", "&auth=CRAMMD5", "CRAM-MD5", false},
           {"alice:tok-123@", "&auth=OAuth2", "XOAUTH2", false},
           {"alice:tok-123@", "&auth=OAuth2", "XOAUTH2", true},
       }) {
    J opts = tlsOpts();
    opts["users"] = {{"alice", "s3cret"}};
    opts["tokens"] = {{"alice", "tok-123"}};
    opts["secure"] = tc.query.find("ImplicitTLS") != std::string::npos;
    opts["hideSTARTTLS"] = !tc.secure;
    NodePeer peer(opts);
    Error err = send(local(peer.port(), tc.userinfo) + "?from=a@b&to=c@d" + tc.query, "m");
    ASSERT_TRUE(err.ok()) << tc.method << ": " << err.text();
    auto auths = peer.WaitFor("auth");
    ASSERT_EQ(auths.size(), 1u);
    EXPECT_EQ(auths[0]["method"], tc.method);
    EXPECT_EQ(auths[0]["ok"], true);
    EXPECT_EQ(auths[0]["secure"], tc.secure);
    if (tc.method == "PLAIN") { EXPECT_EQ(auths[0]["authzid"], ""); }
    EXPECT_EQ(first(peer, "message")["user"], "alice");
  }
}

TEST_F(SMTPSend, NoUserInformationMeansNoAuth) {
  NodePeer peer(J{{"users", {{"alice", "s3cret"}}}});
  ASSERT_TRUE(send(local(peer.port()) + "?from=a@b&to=c@d", "m").ok());
  peer.WaitFor("message");
  EXPECT_TRUE(peer.Events("auth").empty());
}

TEST_F(SMTPSend, RefusedLogins) {
  struct Case {
    std::string userinfo, query, error;
  };
  for (const auto& tc : std::vector<Case>{
           {"alice:wrong@", "", "error authenticating: 535 Error: Invalid username or password"},
           {"alice:wrong@", "&auth=CRAMMD5", "error authenticating: 535 Error: Invalid username or password"},
           // The server's XOAUTH2 challenge is answered with an empty line to get its refusal.
           {"alice:bad-token@", "&auth=OAuth2", "error authenticating: 535 Error: Username and Password not accepted"},
       }) {
    NodePeer peer(J{{"users", {{"alice", "s3cret"}}}, {"tokens", {{"alice", "tok-123"}}}});
    Error err = send(local(peer.port(), tc.userinfo) + "?from=a@b&to=c@d" + tc.query, "m");
    ASSERT_FALSE(err.ok());
    EXPECT_THAT(err.text(), ::testing::StartsWith("error authenticating: 535 ")) << err.text();
    EXPECT_EQ(failures::IDOf(err), 4);
    peer.WaitFor("close");
    auto cmds = peer.Commands();
    EXPECT_THAT(cmds, ::testing::Not(::testing::Contains(::testing::StartsWith("MAIL"))));
    EXPECT_TRUE(peer.Events("message").empty());
  }
}

TEST_F(SMTPSend, SecretsCrossOnlyEncryptedOrLocalConnections) {
  // 127.0.0.2 is loopback too, but not one of the names counted as local.
  for (std::string query : {"", "&auth=OAuth2"}) {
    NodePeer peer(J{{"host", "127.0.0.2"}, {"users", {{"alice", "s3cret"}}}, {"tokens", {{"alice", "s3cret"}}}}, true);
    if (peer.port() == 0) GTEST_SKIP() << "127.0.0.2 is not available";
    Error err = send(fmt::format("smtp://alice:s3cret@127.0.0.2:{}/?from=a@b&to=c@d{}", peer.port(), query), "m");
    EXPECT_EQ(err.text(), "error authenticating: unencrypted connection");
    EXPECT_EQ(failures::IDOf(err), 4);
    peer.WaitFor("close");
    EXPECT_THAT(peer.Commands(), ElementsAre("EHLO localhost"));
    EXPECT_THAT(err.text(), ::testing::Not(HasSubstr("s3cret")));
  }
  J opts = tlsOpts();
  opts["host"] = "127.0.0.2";
  opts["users"] = {{"alice", "s3cret"}};
  NodePeer peer(opts);
  ASSERT_TRUE(send(fmt::format("smtp://alice:s3cret@127.0.0.2:{}/?from=a@b&to=c@d", peer.port()), "m").ok());
  EXPECT_EQ(first(peer, "auth")["secure"], true);
}

TEST_F(SMTPSend, UnknownAuthThroughParams) {
  NodePeer peer(J::object());
  types::Params params{{"auth", "Unknown"}};
  Error err = send(local(peer.port()) + "?from=a@b&to=c@d", "m", &params);
  EXPECT_EQ(err.text(), "invalid authorization method 'Unknown'");
  EXPECT_EQ(failures::IDOf(err), 3);
  EXPECT_TRUE(err.cause().ok());
  peer.WaitFor("close");
  EXPECT_THAT(peer.Commands(), ElementsAre("EHLO localhost"));
}

TEST_F(SMTPSend, ParamsActOnACopy) {
  NodePeer peer(J::object());
  Service s;
  ASSERT_TRUE(async::RunSync(s.Initialize(parse(local(peer.port()) + "?from=a@b&to=c@d"), nullptr)).ok());
  types::Params params{{"subject", "From params"}, {"to", "x@y"}};
  ASSERT_TRUE(async::RunSync(s.Send("m", &params)).ok());
  EXPECT_EQ(s.config().Subject, "");
  EXPECT_THAT(s.config().ToAddresses, ElementsAre("c@d"));
  auto msg = first(peer, "message");
  EXPECT_EQ(msg["to"], J::array({"x@y"}));
  EXPECT_EQ(parseMail(wire(msg)).headers["Subject"], "From params");
  types::Params bad{{"nokey", "1"}};
  Error err = async::RunSync(s.Send("m", &bad));
  EXPECT_THAT(err.text(), ::testing::StartsWith("error applying params to send config: nokey is not a valid config key"));
  EXPECT_EQ(failures::IDOf(err), 19);
}

TEST_F(SMTPSend, ClientHost) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  struct Case {
    std::string value, sent;
  };
  for (const auto& tc : std::vector<Case>{{"auto", host}, {"Auto", "Auto"}, {"relay.example", "relay.example"}}) {
    ScriptedServer srv(S{});
    ASSERT_TRUE(send(local(srv.port()) + "?from=a@b&to=c@d&clienthost=" + tc.value, "m").ok());
    EXPECT_EQ(srv.Commands().front(), "EHLO " + tc.sent);
  }
}

TEST_F(SMTPSend, FailuresOfEachStep) {
  struct Case {
    S script;
    std::string query;
    failures::FailureID outer, inner;
    std::string error;
  };
  for (const auto& tc : std::vector<Case>{
           {{{"greeting", {"554 no service"}}}, "", 1, 18, "error getting SMTP client: error creating smtp client: 554 no service"},
           {{{"greeting", {"garbage"}}}, "", 1, 18,
            "error getting SMTP client: error creating smtp client: malformed reply: \"garbage\""},
           {{{"EHLO", {"500 what"}}, {"HELO", {"501 no"}}}, "", 20, -1, "server did not accept the handshake: 501 no"},
           {{{"EHLO", {"250-x\r\n250 STARTTLS"}}, {"STARTTLS", {"454 TLS not available"}}}, "", 2, -1,
            "error enabling StartTLS: 454 TLS not available"},
           {{{"MAIL", {"550 sender refused"}}}, "", 5, 12,
            "error sending message to recipient: error creating new message: 550 sender refused"},
           {{{"RCPT", {"<drop>"}}}, "", 5, 13, ""},
           {{{"DATA", {"451 try later"}}}, "", 5, 14,
            "error sending message to recipient: error creating message stream: 451 try later"},
           {{{".", {"554 5.7.1 looks like spam"}}}, "", 5, 16,
            "error sending message to recipient: error closing message stream: 554 5.7.1 looks like spam"},
           {{{"QUIT", {"500 no"}}}, "", 6, -1, "error closing session: 500 no"},
           {{{"AUTH", {"535 no"}}}, "&auth=CRAMMD5", 4, -1, "error authenticating: 535 no"},
           {{}, "&subject=a%0D%0ABcc:+evil@x", 5, 15,
            "error sending message to recipient: error writing message headers: header Subject must not contain CR or "
            "LF"},
           {{}, "&fromname=a%0ABcc:+evil@x", 5, 15,
            "error sending message to recipient: error writing message headers: header From must not contain CR or "
            "LF"},
           {{}, "&toaddresses=x@y%0D%0ARCPT+TO:<evil@x>", 5, 13,
            "error sending message to recipient: error setting RCPT: a line must not contain CR, LF or NUL"},
           {{}, "&fromaddress=x@y%0D%0ARSET+evil", 5, 12,
            "error sending message to recipient: error creating new message: a line must not contain CR, LF or NUL"},
           {{}, "&clienthost=h%0D%0AMAIL+FROM:<x>", 20, -1,
            "server did not accept the handshake: a line must not contain CR, LF or NUL"},
       }) {
    ScriptedServer srv(tc.script);
    Error err = send(local(srv.port(), "u:p@") + "?from=a@b&to=c@d" + tc.query, "message");
    ASSERT_FALSE(err.ok()) << tc.error;
    EXPECT_EQ(failures::IDOf(err), tc.outer) << err.text();
    if (tc.inner >= 0) { EXPECT_EQ(failures::IDOf(err.cause()), tc.inner) << err.text(); }
    if (!tc.error.empty()) { EXPECT_EQ(err.text(), tc.error); }
    ASSERT_TRUE(srv.WaitClosed());
    auto cmds = srv.Commands();
    if (tc.outer != 6) { EXPECT_THAT(cmds, ::testing::Not(::testing::Contains("QUIT"))) << err.text(); }
    for (const auto& c : cmds) EXPECT_THAT(c, ::testing::Not(HasSubstr("evil"))) << err.text();
    EXPECT_THAT(srv.Received(), ::testing::Not(HasSubstr("Bcc")));
  }
}

TEST_F(SMTPSend, ConnectionFailures) {
  int port;
  {
    ScriptedServer closed(S{});
    port = closed.port();
  }
  Error err = send(local(port) + "?from=a@b&to=c@d", "m");
  EXPECT_EQ(err.text(), "error getting SMTP client: error connecting to server: dial tcp: Connection refused");
  EXPECT_EQ(failures::IDOf(err), 1);
  EXPECT_EQ(failures::IDOf(err.cause()), 17);

  NodePeer peer(J{{"secure", true}, {"key", ca.keyFile}, {"cert", ca.certFile}});
  testpeers::ScopedCertFile untrusted(ca.otherCAFile);
  err = send(local(peer.port()) + "?from=a@b&to=c@d&encryption=ImplicitTLS", "m");
  EXPECT_EQ(err.text(),
            "error getting SMTP client: error connecting to server: tls: certificate verify failed: unable to get "
            "local issuer certificate");
  EXPECT_EQ(failures::IDOf(err.cause()), 17);

  NodePeer starttls(tlsOpts());
  err = send(local(starttls.port()) + "?from=a@b&to=c@d", "m");
  EXPECT_EQ(err.text(), "error enabling StartTLS: tls: certificate verify failed: unable to get local issuer certificate");
  EXPECT_EQ(failures::IDOf(err), 2);
}

TEST_F(SMTPSend, SendsOnOneLoopDoNotWaitForEachOther) {
  ScriptedServer slow(S{{".", {"<delay 1500>250 queued"}}});
  ScriptedServer fast(S{});
  Service a, b;
  ASSERT_TRUE(async::RunSync(a.Initialize(parse(local(slow.port()) + "?from=a@b&to=c@d"), nullptr)).ok());
  ASSERT_TRUE(async::RunSync(b.Initialize(parse(local(fast.port()) + "?from=a@b&to=c@d"), nullptr)).ok());
  asio::io_context loop;
  std::vector<std::string> finished;
  auto record = [&](std::string name) {
    return [&finished, name](std::exception_ptr e, Error err) {
      EXPECT_FALSE(e);
      EXPECT_TRUE(err.ok()) << name << ": " << err.text();
      finished.push_back(name);
    };
  };
  asio::co_spawn(loop, a.Send("slow", nullptr), record("slow"));
  asio::co_spawn(loop, b.Send("fast", nullptr), record("fast"));
  loop.run();
  EXPECT_THAT(finished, ElementsAre("fast", "slow"));
}

TEST_F(SMTPSend, CancellingASendStuckOnTheGreetingReturnsPromptly) {
  {
    ScriptedServer srv(S{{"greeting", {"<silent>"}}});
    Service s;
    ASSERT_TRUE(async::RunSync(s.Initialize(parse(local(srv.port()) + "?from=a@b&to=c@d"), nullptr)).ok());
    testpeers::Loop run;
    auto start = std::chrono::steady_clock::now();
    Error err = run(s.Send("m", nullptr), 200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(err.text(), "error getting SMTP client: error creating smtp client: read: operation was canceled");
    EXPECT_EQ(failures::IDOf(err.cause()), 18);
    EXPECT_TRUE(srv.WaitClosed());
  }
  {
    // The whole send raced against a deadline.
    using namespace asio::experimental::awaitable_operators;
    ScriptedServer srv(S{{"greeting", {"<silent>"}}});
    Service s;
    ASSERT_TRUE(async::RunSync(s.Initialize(parse(local(srv.port()) + "?from=a@b&to=c@d"), nullptr)).ok());
    auto start = std::chrono::steady_clock::now();
    auto winner = async::RunSync([&]() -> asio::awaitable<std::size_t> {
      asio::steady_timer deadline(co_await asio::this_coro::executor, 200ms);
      auto raced = co_await (s.Send("m", nullptr) || deadline.async_wait(asio::use_awaitable));
      co_return raced.index();
    }());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(winner, 1u);
    EXPECT_TRUE(srv.WaitClosed());
  }
}

TEST_F(SMTPSend, ThroughTheDispatcher) {
  NodePeer peer(J::object());
  auto r = async::RunSync(router::ServiceRouter().Locate(local(peer.port()) + "?from=a@b&to=c@d"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(async::RunSync((*r)->Send("via router", nullptr)).ok());
  EXPECT_EQ(parseMail(wire(first(peer, "message"))).body, "via router\r\n");
}

}  // namespace
}  // namespace brimlet::services::smtp
