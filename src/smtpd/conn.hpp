#pragma once
// The SMTP dialogue on one client connection: a table of commands, the
// session state and the transaction. Private to the listener.

#include <chrono>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "smtpd/backend.hpp"
#include "smtpd/envelope.hpp"
#include "smtpd/listener.hpp"
#include "smtpd/parse.hpp"
#include "smtpd/smtp_error.hpp"
#include "smtpd/stream.hpp"

namespace brimlet::smtp::server {

class Conn;

// What the connections of one event loop share.
struct ServerContext {
  Backend& backend;
  const Options& options;
  std::list<Conn>& conns;  // the loop's open connections, owned here; its deadline sweep and shutdown walk them
  bool draining = false;   // no further command is served on this loop; its thread only
  HandshakeLimit* handshakes = nullptr;  // shared by the server's loops; none: no limit

  void LogError(const std::string& line) const;
};

class Conn {
 public:
  using Clock = Stream::Clock;

  // loopback: the client is on this host; implicit_tls: the handshake comes before the greeting.
  Conn(ServerContext& ctx, asio::ip::tcp::socket socket, std::string remote, std::string local, bool loopback,
       bool implicit_tls);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Greets the client and runs the dialogue; the connection leaves ctx.conns when it closes.
  // The dialogue runs in turns: a turn answers commands while input is at hand, and
  // between turns the connection holds no coroutine, only a wait on its socket.
  void Start(std::list<Conn>::iterator self);

  // Fails a pending read or write whose deadline has passed.
  void CheckDeadline(Clock::time_point now) { stream_.CheckDeadline(now); }
  // Ends the connection at its next read or write.
  void Abort() { stream_.Abort(); }
  // Whether it waits for input between turns.
  bool idle() const { return idle_; }
  // For a draining loop: an idle connection is woken to hear 421 at once, a busy one
  // hears it after the command in hand.
  void Drain() {
    if (idle_) stream_.Abort();
  }

 private:
  // Where the dialogue stands; each state includes the ones before it.
  enum class State {
    kGreeted,     // the greeting was sent
    kIntroduced,  // HELO or EHLO accepted
    kSender,      // MAIL accepted
    kRecipients,  // at least one RCPT accepted
    kChunking,    // a BDAT transfer is in progress
  };

  // From MAIL to the end of the message.
  struct Transaction {
    // Declared, so that clang sees it default-constructible before Conn is complete.
    Transaction() {}
    std::vector<std::string> recipients;
    std::uint64_t bdat_bytes = 0;
    std::string message;  // BDAT chunks so far
    std::optional<Clock::time_point> content_until;  // set when the message's content begins
  };

  using Handler = asio::awaitable<void> (Conn::*)(const Command& cmd);
  struct CommandRow {
    std::string_view name;
    Error (*check_args)(std::string_view arg);  // checked before the order rules; may be null
    State needs;
    bool during_chunking;  // allowed while a BDAT transfer is in progress
    Handler handler;
  };
  static const CommandRow kCommands[];

  // One turn; true when it ended waiting for input, false when the connection closed.
  asio::awaitable<bool> Turn(Error waited);
  void RunTurn(Error waited);
  // Waits for input, holding no coroutine, then runs a turn.
  void AwaitInput();
  asio::awaitable<void> HandleLine(const std::string& line);
  asio::awaitable<void> HandleReadError(const Error& err);
  asio::awaitable<void> ProtocolError(int code, EnhancedCode ec, const std::string& text);

  asio::awaitable<void> HandleHelo(const Command& cmd);
  asio::awaitable<void> HandleEhlo(const Command& cmd);
  asio::awaitable<void> HandleLhlo(const Command& cmd);
  asio::awaitable<void> HandleMail(const Command& cmd);
  asio::awaitable<void> HandleRcpt(const Command& cmd);
  asio::awaitable<void> HandleData(const Command& cmd);
  asio::awaitable<void> HandleBdat(const Command& cmd);
  asio::awaitable<void> HandleRset(const Command& cmd);
  asio::awaitable<void> HandleNoop(const Command& cmd);
  asio::awaitable<void> HandleQuit(const Command& cmd);
  asio::awaitable<void> HandleVrfy(const Command& cmd);
  asio::awaitable<void> HandleAuth(const Command& cmd);
  asio::awaitable<void> HandleStartTLS(const Command& cmd);
  asio::awaitable<void> HandleNotImplemented(const Command& cmd);
  // AUTH when a users file is given: the mechanism and any initial response.
  asio::awaitable<void> Login(const std::vector<std::string>& args);
  // Sends a 334 prompt and reads the decoded answer; none once the exchange is answered as failed.
  asio::awaitable<std::optional<std::string>> Challenge(std::string_view prompt);
  // Whether the client may log in here: over TLS, or from this host.
  bool LoginOffered() const { return ctx_.options.users && (stream_.tls() || loopback_); }
  // Runs the TLS handshake once the client's first bytes are here (waited: why the wait for
  // them ended instead); false (logged when worth it) when there is none or it fails.
  asio::awaitable<bool> Handshake(Error waited);

  asio::awaitable<void> Greet(bool extended, const std::string& arg);
  // MAIL or RCPT: parses the argument and hands it to the session; the accepted
  // address, or none once the refusal is answered.
  using SessionCallback = Error (Session::*)(std::string_view, const Parameters&);
  asio::awaitable<std::optional<std::string>> AcceptEnvelope(const EnvelopeCommand& cmd, const std::string& arg,
                                                             Error refusal, SessionCallback callback);
  // Ends the transaction; a chunked transfer in progress is aborted first.
  asio::awaitable<void> ResetTransaction();
  // Starts, or goes on with, the message content's time limit.
  void StartContent();
  // A time-out or a broken connection inside a message: the session hears of it (unless it
  // was told of the message already), the client gets the connection's reply and nothing
  // after it is read.
  asio::awaitable<void> LoseContent(const Error& err, bool session_told = false);
  // Runs the session's Data with the buffered message.
  asio::awaitable<Error> RunData(Result<std::string> message);
  asio::awaitable<void> ReplyResult(const Error& result);
  asio::awaitable<void> Close();
  asio::awaitable<void> Panic(std::exception_ptr fault);
  void LogPanic(std::exception_ptr fault);

  asio::awaitable<void> Reply(int code, EnhancedCode ec, std::string_view text);
  asio::awaitable<void> ReplyShuttingDown();
  // The reply an SMTPError in err carries, else code, ec and fallback.
  asio::awaitable<void> ReplyToError(const Error& err, int code, EnhancedCode ec, std::string_view fallback);
  // A refusal or a callback's error: its own reply, else 451 with its text.
  asio::awaitable<void> ReplyRefusal(const Error& err);

  ServerContext& ctx_;
  std::list<Conn>::iterator self_;
  Stream stream_;
  bool greeted_ = false;
  const bool loopback_;
  const bool implicit_tls_;
  bool logged_in_ = false;
  int login_failures_ = 0;
  bool idle_ = false;  // between turns, waiting for input

  State state_ = State::kGreeted;
  std::string helo_;  // the client domain
  std::unique_ptr<Session> session_;
  int err_count_ = 0;
  std::optional<Transaction> txn_;
};

}  // namespace brimlet::smtp::server
