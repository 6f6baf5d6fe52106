#pragma once
// Our SMTP client: TCP or implicit-TLS connections, the command/reply dialogue,
// STARTTLS, pluggable AUTH mechanisms and the dot-stuffed DATA stream.
// Every call blocks; each network step has its own time limit.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace brimlet::smtpclient {

using namespace std::chrono_literals;

// Time limits of the network steps.
struct Timeouts {
  std::chrono::milliseconds connect = 30s;  // name lookup and TCP connect, and the TLS handshake
  std::chrono::milliseconds command = 2min;  // one command with its reply, a data write, the greeting
  std::chrono::milliseconds dataEnd = 5min;  // the reply to the end of the data
};

// A reply with an unexpected code; prints as "250 text" (lines joined by "\n").
class ReplyError final : public ErrorDetail {
 public:
  ReplyError(int code, std::string msg) : code_(code), msg_(std::move(msg)) {}
  std::string text() const override;
  int Code() const { return code_; }
  const std::string& Message() const { return msg_; }

 private:
  int code_;
  std::string msg_;
};

// An open TCP or TLS connection to a server, before the greeting is read.
class Connection {
 public:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  bool IsTLS() const;

  // Each step below fails with "i/o timeout" once its time limit passes.
  Error WriteAll(std::string_view data, std::chrono::milliseconds limit);
  // One line with its line end removed; lines longer than 64 KiB are an error.
  Result<std::string> ReadLine(std::chrono::milliseconds limit);
  // Bytes received but not yet read as lines.
  std::size_t Buffered() const;
  Error UpgradeTLS(std::string_view serverName, std::chrono::milliseconds limit);
  void Close();
  const Timeouts& timeouts() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Plain TCP to host:port.
Result<Connection> Dial(std::string_view host, std::uint16_t port, const Timeouts& timeouts = {});
// TLS from the first byte; the certificate is checked against the system trust store
// (SSL_CERT_FILE / SSL_CERT_DIR when set) and serverName.
Result<Connection> DialTLS(std::string_view host, std::uint16_t port, std::string_view serverName,
                           const Timeouts& timeouts = {});

// What an AUTH mechanism learns about the server before it starts.
struct ServerInfo {
  std::string Name;               // the server name given to the client
  bool TLS = false;               // the connection is encrypted
  std::vector<std::string> Auth;  // mechanisms advertised in EHLO
};

struct AuthStart {
  std::string proto;                     // mechanism name, sent after "AUTH "
  std::optional<std::string> toServer;  // initial response, sent on the AUTH line
};

// A SASL mechanism. Next receives each 334 challenge (decoded, more = true) or the
// final 235 text (more = false); an absent answer ends the exchange.
class Auth {
 public:
  virtual ~Auth() = default;
  virtual Result<AuthStart> Start(const ServerInfo& server) = 0;
  virtual Result<std::optional<std::string>> Next(std::string_view fromServer, bool more) = 0;
};

// PLAIN; refuses with "unencrypted connection" unless under TLS or to a local host.
std::unique_ptr<Auth> PlainAuth(std::string identity, std::string username, std::string password,
                                std::string host);
std::unique_ptr<Auth> CRAMMD5Auth(std::string username, std::string secret);
// True for "localhost", "127.0.0.1" and "::1".
bool IsLocalhost(std::string_view name);

class Client;

// The message content after DATA. Bare LF and lone CR become CR LF, a dot starting a
// line is doubled; Close ends the data and reads the server's reply.
class DataWriter {
 public:
  explicit DataWriter(Client& client) : client_(&client) {}
  Error Write(std::string_view data);
  Error Close();

 private:
  enum class State { BeginLine, Data, CR };
  Error flush();

  Client* client_;
  State state_ = State::BeginLine;
  std::string out_;
  bool closed_ = false;
};

class Client {
 public:
  // Takes the connection and reads the greeting, which must be 220.
  static Result<Client> New(Connection conn, std::string host);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // EHLO (HELO when EHLO is refused) with localName; only before any other command.
  Error Hello(std::string_view localName);
  // Whether the server advertised ext (name upper-cased), and its parameters.
  std::pair<bool, std::string> Extension(std::string_view ext);
  // STARTTLS, then the TLS handshake checking serverName, then EHLO again.
  Error StartTLS(std::string_view serverName);
  Error Authenticate(Auth& a);
  // "MAIL FROM:<from>" with BODY=8BITMIME and SMTPUTF8 when advertised.
  Error Mail(std::string_view from);
  Error Rcpt(std::string_view to);
  Result<DataWriter> Data();
  Error Quit();
  // Drops the connection without a word.
  void Close();

  bool IsTLS() const;

 private:
  friend class DataWriter;
  Client(Connection conn, std::string host);

  Error hello();
  Error ehlo();
  Error helo();
  // Sends one command line and reads the reply, whose code must match expect
  // (a prefix of its digits: 2, 25 or 250; 0 accepts any).
  Result<std::pair<int, std::string>> cmd(int expect, std::string_view line);
  Result<std::pair<int, std::string>> readReply(int expect);
  Error writeRaw(std::string_view data);
  // Starts the time limit of one command step.
  void startStep();

  Connection conn_;
  std::string serverName_;
  std::string localName_ = "localhost";
  bool didHello_ = false;
  Error helloError_;
  std::map<std::string, std::string, std::less<>> ext_;
  std::vector<std::string> auth_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace brimlet::smtpclient
