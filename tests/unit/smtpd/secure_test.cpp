// TLS and login on the listener where a loopback test cannot reach: a connection
// that counts as coming from another host, and a certificate pair swapped while serving.

#include <csignal>
#include <list>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "peers/listener_harness.hpp"
#include "peers/test_ca.hpp"
#include "smtpd/conn.hpp"
#include "smtpd/tls.hpp"

namespace brimlet::smtp::server::testing {
namespace {

// The EHLO lines every client gets, before those that depend on TLS and login.
const std::string kEhloBase =
    "250-Hello relaytest\n250-PIPELINING\n250-8BITMIME\n250-ENHANCEDSTATUSCODES\n250-CHUNKING\n"
    "250-SIZE 1048576\n250-LIMITS RCPTMAX=10";
// alice's password is "secret".
constexpr std::string_view kUsers =
    "alice:$6$brimletsalt$RAy2IX8bT5VY0r44TEO.RSEN0i/UdUj5b4LRHB5QOsQlbNHKRrfQ9ctS/Qe3ZNDoJf4qYWLF4HitcA4w.gC/w0\n";
const std::string kPlainAlice = "AUTH PLAIN AGFsaWNlAHNlY3JldA==";

Options SecureOptions(const testpeers::TestCertificates& certs) {
  Options o;
  auto tls = TlsConfig::Load(certs.cert_file, certs.key_file);
  if (!tls) throw std::runtime_error(tls.error().text());
  o.tls = *tls;
  auto users = access::Users::Parse(kUsers, "users");
  if (!users) throw std::runtime_error(users.error().text());
  o.users = std::make_shared<const Live<access::Users>>(std::make_shared<const access::Users>(std::move(*users)));
  return o;
}

// One connection served as if its client were on another host.
class RemoteConn {
 public:
  explicit RemoteConn(Options options) : options_(std::move(options)) {
    client = std::make_unique<Client>(acceptor_.local_endpoint().port());
    conns_.emplace_back(ctx_, acceptor_.accept(), "192.0.2.7:40000", "127.0.0.1:25", /*loopback=*/false, false);
    conns_.back().Start(std::prev(conns_.end()));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RemoteConn() {
    client.reset();  // the connection ends, and with it the loop's work
    thread_.join();
  }

  std::unique_ptr<Client> client;

 private:
  FakeBackend backend_;
  Options options_;
  asio::io_context io_{1};
  std::list<Conn> conns_;
  ServerContext ctx_{backend_, options_, conns_};
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread_;
};

TEST(Secure, LoginFromAnotherHostOnlyAfterStartTls) {
  testpeers::TestCertificates certs("IP:127.0.0.1");
  RemoteConn remote(SecureOptions(certs));
  Client& c = *remote.client;
  EXPECT_EQ(c.Reply(), "220 localhost ESMTP Service Ready");
  EXPECT_EQ(c.Cmd("EHLO relaytest"), kEhloBase + "\n250 STARTTLS");
  EXPECT_EQ(c.Cmd(kPlainAlice), "538 5.7.11 Encryption required for requested authentication mechanism");
  EXPECT_EQ(c.Cmd("MAIL FROM:<a@b>"), "530 5.7.0 Authentication required");
  EXPECT_EQ(c.Cmd("STARTTLS"), "220 2.0.0 Ready to start TLS");
  ASSERT_TRUE(c.StartTls(certs.ca_file));
  EXPECT_EQ(c.Cmd("EHLO relaytest"), kEhloBase + "\n250 AUTH PLAIN LOGIN");
  EXPECT_EQ(c.Cmd(kPlainAlice), "235 2.7.0 Authentication successful");
  EXPECT_EQ(c.Cmd("MAIL FROM:<a@b>"), "250 2.0.0 Roger, accepting mail from <a@b>");
}

TEST(Secure, ReloadKeepsThePairInUseWhenTheNewOneIsBad) {
  testpeers::TestCertificates first("IP:127.0.0.1"), second("IP:127.0.0.1");
  const std::string cert = first.dir + "/live.pem", key = first.dir + "/live.key";
  auto install = [&](const testpeers::TestCertificates& from) {
    std::filesystem::copy_file(from.cert_file, cert, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(from.key_file, key, std::filesystem::copy_options::overwrite_existing);
  };
  install(first);
  auto tls = TlsConfig::Load(cert, key);
  ASSERT_TRUE(tls);
  Options o;
  o.tls = *tls;
  TestServer s(o);
  auto trusted = [&](const std::string& ca) {
    Client c(s.port);
    c.Reply();
    c.Cmd("STARTTLS");
    return c.StartTls(ca) && c.Cmd("NOOP") == "250 2.0.0 I have successfully done nothing";
  };
  EXPECT_TRUE(trusted(first.ca_file));
  install(second);
  EXPECT_TRUE((*tls)->Reload().ok());
  EXPECT_FALSE(trusted(first.ca_file));
  EXPECT_TRUE(trusted(second.ca_file));
  std::filesystem::copy_file(first.key_file, key, std::filesystem::copy_options::overwrite_existing);
  const Error mismatch = (*tls)->Reload();
  EXPECT_TRUE(mismatch.text().starts_with("TLS key " + key + ": ")) << mismatch.text();
  EXPECT_TRUE(trusted(second.ca_file));
}

// TLS on the port that speaks it from the start, with room for one handshake at a time.
Options OneHandshakeAtATime(const testpeers::TestCertificates& certs) {
  // A refused client's handshake may write to a connection already closed.
  std::signal(SIGPIPE, SIG_IGN);
  Options o = SecureOptions(certs);
  o.tls_addr = "127.0.0.1:0";
  o.max_handshakes = 1;
  return o;
}

std::uint16_t TlsPort(const TestServer& s) {
  const std::string addr = s.server->TlsAddr();
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

TEST(Secure, SilentClientsHoldNoHandshakePlace) {
  testpeers::TestCertificates certs("IP:127.0.0.1");
  TestServer s(OneHandshakeAtATime(certs));
  // Connected and silent, on the TLS port or after STARTTLS: none of them has begun a handshake.
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<Client>(TlsPort(s)));
  auto upgraded = Introduced(s);
  EXPECT_EQ(upgraded->Cmd("STARTTLS"), "220 2.0.0 Ready to start TLS");
  std::this_thread::sleep_for(200ms);

  Client c(TlsPort(s));
  ASSERT_TRUE(c.StartTls(certs.ca_file));
  EXPECT_EQ(c.Reply(), "220 localhost ESMTP Service Ready");
  EXPECT_EQ(c.Cmd("NOOP"), "250 2.0.0 I have successfully done nothing");
}

TEST(Secure, HandshakesBeyondTheLimitAreClosedAtOnce) {
  testpeers::TestCertificates certs("IP:127.0.0.1");
  TestServer s(OneHandshakeAtATime(certs));
  // The first byte of a ClientHello, and then nothing: a handshake under way until the read time-out.
  auto stalled = std::make_unique<Client>(TlsPort(s));
  stalled->Send("\x16");
  std::this_thread::sleep_for(200ms);

  Client refused(TlsPort(s));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(refused.StartTls(certs.ca_file));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // Its place is free again once the stalled client leaves.
  stalled->Reset();
  std::this_thread::sleep_for(200ms);
  Client c(TlsPort(s));
  ASSERT_TRUE(c.StartTls(certs.ca_file));
  EXPECT_EQ(c.Reply(), "220 localhost ESMTP Service Ready");
}

}  // namespace
}  // namespace brimlet::smtp::server::testing
