#pragma once
// Our SMTP client: TCP or implicit-TLS connections, the command/reply dialogue,
// STARTTLS, pluggable AUTH mechanisms and the dot-stuffed DATA stream.
// Every network call is a coroutine on the caller's executor with its own time limit;
// cancelling one (asio per-operation cancellation) drops the connection and yields an error.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "base/error.hpp"

namespace brimlet::smtpclient {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Time limits of the network steps.
struct Timeouts {
  std::chrono::milliseconds connect = 30s;  // name lookup and TCP connect, and the TLS handshake
  std::chrono::milliseconds command = 2min;  // one command with its reply, a data write, the greeting
  std::chrono::milliseconds dataEnd = 5min;  // the reply to the end of the data
};

// Once a coroutine is cancelled, asio throws at its next co_await of another coroutine.
// This runs task with that switched off, so that a cancellation comes back as the error
// value of the step it interrupted; the caller's setting is restored afterwards.
template <class T>
asio::awaitable<T> ErrorsOnCancel(asio::awaitable<T> task) {
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  T result = co_await std::move(task);
  co_await asio::this_coro::throw_if_cancelled(throws);
  co_return std::move(result);
}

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
  void Close();

 private:
  friend class Client;
  friend class DataWriter;

  // Each step below fails with "i/o timeout" once its deadline passes.
  asio::awaitable<Error> writeAll(std::string_view data, Clock::time_point deadline);
  // One line with its line end removed; lines longer than 64 KiB are an error.
  asio::awaitable<Result<std::string>> readLine(Clock::time_point deadline);
  // Bytes received but not yet read as lines.
  std::size_t buffered() const;
  asio::awaitable<Error> upgradeTLS(std::string_view serverName, Clock::time_point deadline);
  const Timeouts& timeouts() const;

  std::unique_ptr<Impl> impl_;
};

// Plain TCP to host:port.
asio::awaitable<Result<Connection>> Dial(std::string host, std::uint16_t port, Timeouts timeouts = {});
// TLS from the first byte; the certificate is checked against the system trust store
// (SSL_CERT_FILE / SSL_CERT_DIR when set) and serverName.
asio::awaitable<Result<Connection>> DialTLS(std::string host, std::uint16_t port, std::string serverName,
                                            Timeouts timeouts = {});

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

// The wire form of message content: bare LF and lone CR become CR LF, a dot starting a
// line is doubled. Keeps its place in the line across calls.
class DataEncoder {
 public:
  // Appends the wire form of in to out.
  void Encode(std::string_view in, std::string& out);
  // Appends the end of the data: CR LF when the last line is unfinished, then ".\r\n".
  void Finish(std::string& out);

 private:
  enum class State { BeginLine, Data, CR };
  State state_ = State::BeginLine;
};

// The message content after DATA, sent in blocks; Close ends the data and reads the
// server's reply. The client must stay in place while the writer is used.
class DataWriter {
 public:
  explicit DataWriter(Client& client) : client_(&client) {}
  asio::awaitable<Error> Write(std::string_view data);
  asio::awaitable<Error> Close();

 private:
  asio::awaitable<Error> write(std::string_view data);
  asio::awaitable<Error> close();
  asio::awaitable<Error> flush();

  Client* client_;
  DataEncoder encoder_;
  std::string out_;
  bool closed_ = false;
};

class Client {
 public:
  // Takes the connection and reads the greeting, which must be 220.
  static asio::awaitable<Result<Client>> New(Connection conn, std::string host);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // EHLO (HELO when EHLO is refused) with localName; only before any other command.
  asio::awaitable<Error> Hello(std::string_view localName);
  // Whether the server advertised ext (name upper-cased), and its parameters.
  asio::awaitable<std::pair<bool, std::string>> Extension(std::string_view ext);
  // STARTTLS, then the TLS handshake checking serverName, then EHLO again.
  asio::awaitable<Error> StartTLS(std::string_view serverName);
  asio::awaitable<Error> Authenticate(Auth& a);
  // "MAIL FROM:<from>" with BODY=8BITMIME and SMTPUTF8 when advertised.
  asio::awaitable<Error> Mail(std::string_view from);
  asio::awaitable<Error> Rcpt(std::string_view to);
  asio::awaitable<Result<DataWriter>> Data();
  asio::awaitable<Error> Quit();
  // Drops the connection without a word.
  void Close();

  bool IsTLS() const;

 private:
  friend class DataWriter;
  Client(Connection conn, std::string host);

  // The public calls above run these with cancellation turned into error values.
  static asio::awaitable<Result<Client>> open(Connection conn, std::string host);
  asio::awaitable<Error> helloAs(std::string_view localName);
  asio::awaitable<std::pair<bool, std::string>> extension(std::string_view ext);
  asio::awaitable<Error> startTLS(std::string_view serverName);
  asio::awaitable<Error> authenticate(Auth& a);
  asio::awaitable<Error> mail(std::string_view from);
  asio::awaitable<Error> rcpt(std::string_view to);
  asio::awaitable<Result<DataWriter>> data();
  asio::awaitable<Error> quit();

  asio::awaitable<Error> hello();
  asio::awaitable<Error> ehlo();
  asio::awaitable<Error> helo();
  // Sends one command line and reads the reply, whose code must match expect
  // (a prefix of its digits: 2, 25 or 250; 0 accepts any).
  asio::awaitable<Result<std::pair<int, std::string>>> cmd(int expect, std::string_view line);
  asio::awaitable<Result<std::pair<int, std::string>>> readReply(int expect);
  // Starts the time limit of one command step.
  void startStep();

  Connection conn_;
  std::string serverName_;
  std::string localName_ = "localhost";
  bool didHello_ = false;
  Error helloError_;
  std::map<std::string, std::string, std::less<>> ext_;
  std::vector<std::string> auth_;
  Clock::time_point deadline_;
};

}  // namespace brimlet::smtpclient
