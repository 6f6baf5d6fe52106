/*
 * Serves one SMTP connection as a series of turns, each a coroutine spawned on the stream's
 * executor. A turn runs any due TLS handshake, sends the greeting once, then handles buffered
 * command lines until the buffer is empty, TLS is due or the stream ends. It then either waits for
 * the socket to be readable and starts another turn, or closes and erases the connection from
 * ctx_.conns. Commands pass through kCommands, which gates each by argument check, by state_ and
 * by whether a BDAT transfer is under way. A transaction lives in txn_, and its message reaches
 * the backend Session through RunData.
 */
#include "smtpd/conn.hpp"
#include "base/async.hpp"

#include <execinfo.h>

#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "metrics/metrics.hpp"
#include "lib/url.hpp"
#include "smtpd/dotstuff.hpp"
#include "smtpd/envelope.hpp"
#include "smtpd/tls.hpp"

namespace brimlet::smtp::server {

namespace {

using asio::awaitable;
// ProtocolError ends the connection on the first protocol error that pushes the count above this.
constexpr int kErrThreshold = 3;
// Failed logins allowed per connection; the third invalid answer ends it.
constexpr int kMaxLoginFailures = 3;

// The message as the listener buffered it, or the error that ended the transfer.
class BufferedReader final : public MessageReader {
 public:
  explicit BufferedReader(Result<std::string> message) : message_(std::move(message)) {}
  // Hands the message over once: a second call yields an empty string, while an error is returned
  // on every call.
  Result<std::string> ReadAll() override {
    if (!message_) return message_;
    return std::exchange(*message_, std::string());
  }

 private:
  Result<std::string> message_;
};

// Only DATA uses this check, hence the command name in its text.
Error NoArguments(std::string_view arg) {
  if (!arg.empty()) return Refuse(501, {5, 5, 4}, "DATA command should not have any arguments");
  return {};
}

// Only counts fields; HandleBdat checks the size and the optional LAST, relying on this to
// guarantee at least one field.
Error ChunkArguments(std::string_view arg) {
  const auto n = Fields(arg).size();
  if (n == 0) return Refuse(501, {5, 5, 4}, "Missing chunk size argument");
  if (n > 2) return Refuse(501, {5, 5, 4}, "Too many arguments");
  return {};
}

// What arrives after a time-out or a failure inside a message cannot be told apart from
// the message, so it must never be read as commands.
bool LostInContent(const Error& err) {
  const auto* re = err.As<ReadError>();
  return re && (re->kind == ReadFailure::kTimeout || re->kind == ReadFailure::kOther || re->kind == ReadFailure::kClosed);
}

// Rethrows only to reach the message; exceptions not derived from std::exception get a fixed text.
std::string FaultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string StackText() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // backtrace_symbols returns one malloc'd block, freed whole; if it fails, the raw frame
  // addresses are printed instead.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols ? symbols.get()[i] : fmt::format("{}", frames[i]);
    out += '\n';
  }
  return out;
}

}  // namespace

// clang-format off
const Conn::CommandRow Conn::kCommands[] = {
    // name        arguments       needs                   during BDAT  handler
    {"HELO",     nullptr,        State::kGreeted,        true,  &Conn::HandleHelo},
    {"EHLO",     nullptr,        State::kGreeted,        true,  &Conn::HandleEhlo},
    {"LHLO",     nullptr,        State::kGreeted,        true,  &Conn::HandleLhlo},
    {"MAIL",     nullptr,        State::kIntroduced,     false, &Conn::HandleMail},
    {"RCPT",     nullptr,        State::kSender,         false, &Conn::HandleRcpt},
    {"DATA",     NoArguments,    State::kRecipients,     false, &Conn::HandleData},
    {"BDAT",     ChunkArguments, State::kRecipients,     true,  &Conn::HandleBdat},
    {"RSET",     nullptr,        State::kGreeted,        true,  &Conn::HandleRset},
    {"NOOP",     nullptr,        State::kGreeted,        true,  &Conn::HandleNoop},
    {"QUIT",     nullptr,        State::kGreeted,        true,  &Conn::HandleQuit},
    {"VRFY",     nullptr,        State::kGreeted,        true,  &Conn::HandleVrfy},
    {"AUTH",     nullptr,        State::kIntroduced,     true,  &Conn::HandleAuth},
    {"STARTTLS", nullptr,        State::kGreeted,        true,  &Conn::HandleStartTLS},
    {"HELP",     nullptr,        State::kGreeted,        true,  &Conn::HandleNotImplemented},
    {"EXPN",     nullptr,        State::kGreeted,        true,  &Conn::HandleNotImplemented},
    {"SEND",     nullptr,        State::kGreeted,        true,  &Conn::HandleNotImplemented},
    {"SOML",     nullptr,        State::kGreeted,        true,  &Conn::HandleNotImplemented},
    {"SAML",     nullptr,        State::kGreeted,        true,  &Conn::HandleNotImplemented},
    {"TURN",     nullptr,        State::kGreeted,        true,  &Conn::HandleNotImplemented},
};
// clang-format on

void ServerContext::LogError(const std::string& line) const {
  if (options.error_log) options.error_log->Print(line);
}

Conn::Conn(ServerContext& ctx, asio::ip::tcp::socket socket, std::string remote, std::string local, bool loopback,
           bool implicit_tls)
    : ctx_(ctx),
      stream_(std::move(socket), std::move(remote), std::move(local),
              {ctx.options.read_timeout, ctx.options.write_timeout, ctx.options.max_line_length}),
      loopback_(loopback),
      implicit_tls_(implicit_tls) {}

// self is this connection's entry in ctx_.conns, kept so that the finished turn can erase it.
void Conn::Start(std::list<Conn>::iterator self) {
  self_ = self;
  if (implicit_tls_) {
    // No TLS state and no greeting before the client has sent something.
    stream_.ExpectTls();
    // When draining, there is no wait: the turn finds TLS due, Handshake declines it, and the
    // client is dropped without a reply.
    if (!ctx_.draining) return AwaitInput();
  }
  RunTurn(Error());
}

void Conn::RunTurn(Error waited) {
  // The completion handler gets false when the turn closed the connection and true when the turn
  // returned to wait for more input.
  asio::co_spawn(stream_.executor(), Turn(std::move(waited)), [this](std::exception_ptr, bool waiting) {
    if (!waiting) {
      if (ctx_.options.metrics) ctx_.options.metrics->ConnectionClosed();
      ctx_.conns.erase(self_);  // the turn's frames are gone by now
      return;
    }
    // A drain that began after the turn's last check found no wait to wake.
    if (ctx_.draining) return RunTurn(Error());
    AwaitInput();
  });
}

void Conn::AwaitInput() {
  // The read deadline of the next command (or handshake) starts now and holds while it arrives.
  stream_.StartReadDeadline();
  idle_ = true;
  // The wait's error, such as a passed read deadline, goes to the next turn, which replies and
  // closes.
  stream_.WaitReadable([this](Error err) {
    idle_ = false;
    RunTurn(std::move(err));
  });
}

awaitable<bool> Conn::Turn(Error waited) {
  // woken is true only when a wait for input started this turn, so a line is read at once;
  // otherwise the loop goes back to waiting unless bytes are already buffered. Example: the first
  // turn greets, finds nothing buffered and returns true.
  bool woken = greeted_;
  if (stream_.tls_due()) {
    // The wait's error goes to Handshake, which then skips the handshake and fails; it is cleared
    // here so the check below sees none.
    if (!co_await Handshake(std::exchange(waited, Error()))) {
      co_await Close();
      co_return false;
    }
    // After a handshake, only bytes already buffered are read without waiting first.
    woken = false;
  }
  if (!greeted_) {
    greeted_ = true;
    co_await Reply(220, kNoEnhancedCode, ctx_.options.domain + " ESMTP Service Ready");
  }
  // A failed wait ends the connection: a draining server says it is shutting down, otherwise the
  // reply depends on the read error.
  if (!waited.ok()) {
    if (ctx_.draining) co_await ReplyShuttingDown();
    else co_await HandleReadError(waited);
    co_await Close();
    co_return false;
  }
  while (!stream_.ending()) {
    // STARTTLS was answered: the handshake waits for the client's first bytes of it.
    if (stream_.tls_due()) co_return true;
    if (ctx_.draining) {
      co_await ReplyShuttingDown();
      break;
    }
    stream_.Release();
    if (!woken) {
      if (!stream_.buffered()) co_return true;
      // Each buffered command gets its own read deadline.
      stream_.StartReadDeadline();
    }
    woken = false;
    auto line = co_await stream_.ReadLine();
    if (!line) {
      co_await HandleReadError(line.error());
      break;
    }
    std::exception_ptr fault;
    try {
      co_await HandleLine(*line);
    } catch (...) {
      fault = std::current_exception();
    }
    // An exception from a handler ends the connection with a 421 and a logged backtrace instead of
    // leaving the coroutine.
    if (fault) {
      co_await Panic(fault);
      co_return false;
    }
  }
  co_await Close();
  co_return false;
}

// End of input and a closed socket get no reply, since nobody is listening; errors that are not
// ReadErrors are treated as connection errors and logged.
awaitable<void> Conn::HandleReadError(const Error& err) {
  const auto* re = err.As<ReadError>();
  switch (re ? re->kind : ReadFailure::kOther) {
    case ReadFailure::kEndOfInput:
    case ReadFailure::kClosed:
      break;
    case ReadFailure::kTooLongLine:
      co_await Reply(500, {5, 4, 0}, "Too long line, closing connection");
      break;
    case ReadFailure::kTimeout:
      co_await Reply(421, {4, 4, 2}, "Idle timeout, bye bye");
      break;
    default:
      co_await Reply(421, {4, 4, 0}, "Connection error, sorry");
      ctx_.LogError(fmt::format("error handling {}: {}", stream_.remote(), err.text()));
  }
}

awaitable<void> Conn::ProtocolError(int code, EnhancedCode ec, const std::string& text) {
  co_await Reply(code, ec, text);
  // Example: with kErrThreshold at 3, the fourth protocol error gets its own reply, then this one,
  // and the stream ends.
  if (++err_count_ > kErrThreshold) {
    co_await Reply(500, {5, 5, 1}, "Too many errors. Quiting now");
    stream_.End();
  }
}

awaitable<void> Conn::HandleLine(const std::string& line) {
  auto cmd = ParseCommand(line);
  if (!cmd) {
    co_await ProtocolError(501, {5, 5, 2}, "Bad command");
    co_return;
  }
  if (cmd->name.empty()) {
    co_await ProtocolError(500, {5, 5, 2}, "Error: bad syntax");
    co_return;
  }
  const CommandRow* row = nullptr;
  // The table is small and its names differ, so a linear scan finds at most one row.
  for (const auto& r : kCommands)
    if (r.name == cmd->name) row = &r;
  if (!row) {
    co_await ProtocolError(500, {5, 5, 2}, "Syntax errors, " + cmd->name + " command unrecognized");
    co_return;
  }
  // Checks run in order: arguments, then state, then the BDAT gate; only the first refusal is
  // sent.
  Error refusal = row->check_args ? row->check_args(cmd->arg) : Error();
  if (refusal.ok() && state_ < row->needs) {
    static constexpr std::string_view kMissing[] = {"", "Please introduce yourself first.",
                                                    "Missing MAIL FROM command.", "Missing RCPT TO command."};
    // kMissing is indexed by the needed State, so its entries follow the order of State's values.
    refusal = Refuse(502, {5, 5, 1}, std::string(kMissing[static_cast<int>(row->needs)]));
  }
  if (refusal.ok() && state_ == State::kChunking && !row->during_chunking)
    refusal = Refuse(502, {5, 5, 1}, cmd->name + " not allowed during message transfer");
  if (!refusal.ok()) {
    co_await ReplyRefusal(refusal);
    co_return;
  }
  co_await (this->*row->handler)(*cmd);
}

awaitable<void> Conn::HandleHelo(const Command& cmd) { co_await Greet(false, cmd.arg); }
awaitable<void> Conn::HandleEhlo(const Command& cmd) { co_await Greet(true, cmd.arg); }

awaitable<void> Conn::Greet(bool extended, const std::string& arg) {
  auto domain = ParseHelloArgument(arg);
  if (!domain) {
    co_await Reply(501, {5, 5, 2}, "Domain/address argument required for HELO");
    co_return;
  }
  helo_ = *domain;
  // A repeated HELO or EHLO keeps the session and ends any transaction; only the first asks the
  // backend for a session.
  if (session_) {
    co_await ResetTransaction();
  } else {
    session_ = ctx_.backend.NewSession(stream_.remote());
    // Thrown so that Turn treats it like any handler fault: a 421, a close and a logged stack.
    if (!session_) throw std::runtime_error("backend gave no session");
    state_ = State::kIntroduced;
  }
  if (!extended) {
    co_await Reply(250, {2, 0, 0}, "Hello " + *domain);
    co_return;
  }
  std::string caps = "Hello " + *domain + "\nPIPELINING\n8BITMIME\nENHANCEDSTATUSCODES\nCHUNKING";
  // SIZE and LIMITS are advertised only for positive limits, and STARTTLS only while the stream is
  // still plain.
  if (ctx_.options.max_message_bytes > 0) caps += fmt::format("\nSIZE {}", ctx_.options.max_message_bytes);
  if (ctx_.options.max_recipients > 0) caps += fmt::format("\nLIMITS RCPTMAX={}", ctx_.options.max_recipients);
  if (ctx_.options.tls && !stream_.tls()) caps += "\nSTARTTLS";
  if (LoginOffered()) caps += "\nAUTH PLAIN LOGIN";
  co_await Reply(250, kNoEnhancedCode, caps);
}

awaitable<void> Conn::HandleLhlo(const Command&) { co_await Reply(500, {5, 5, 1}, "This is not a LMTP server"); }

awaitable<std::optional<std::string>> Conn::AcceptEnvelope(const EnvelopeCommand& cmd, const std::string& arg,
                                                           Error refusal, SessionCallback callback) {
  // refusal, when set, is handed to ParseEnvelope with the argument; if parsing fails, the session
  // callback is never reached.
  auto envelope = ParseEnvelope(cmd, arg, ctx_.options.max_message_bytes, std::move(refusal));
  Error err = envelope ? ((*session_).*callback)(envelope->address, envelope->params) : envelope.error();
  if (!err.ok()) {
    co_await ReplyRefusal(err);
    co_return std::nullopt;
  }
  co_return std::move(envelope->address);
}

awaitable<void> Conn::HandleMail(const Command& cmd) {
  // With a user list configured, no transaction may start before AUTH succeeds.
  if (ctx_.options.users && !logged_in_) {
    co_await Reply(530, {5, 7, 0}, "Authentication required");
    co_return;
  }
  auto from = co_await AcceptEnvelope(kMailFrom, cmd.arg, {}, &Session::Mail);
  if (!from) co_return;
  co_await Reply(250, {2, 0, 0}, "Roger, accepting mail from <" + *from + ">");
  // Only the first accepted MAIL creates txn_ and moves to kSender; a repeated one keeps the
  // recipients gathered so far.
  if (!txn_) {
    txn_.emplace();
    state_ = State::kSender;
  }
}

awaitable<void> Conn::HandleRcpt(const Command& cmd) {
  const int max = ctx_.options.max_recipients;
  // The recipient cap becomes a refusal passed along rather than an early return. Example: with
  // max_recipients 100 and 100 accepted, the refusal for the 101st RCPT is built here.
  Error full;
  // txn_ exists here: RCPT needs kSender or later, and those states are only set while a
  // transaction is open.
  if (max > 0 && txn_->recipients.size() >= static_cast<std::size_t>(max))
    full = Refuse(452, {4, 5, 3}, fmt::format("Maximum limit of {} recipients reached", max));
  auto to = co_await AcceptEnvelope(kRcptTo, cmd.arg, std::move(full), &Session::Rcpt);
  if (!to) co_return;
  txn_->recipients.push_back(*to);
  state_ = State::kRecipients;
  co_await Reply(250, {2, 0, 0}, "I'll make sure <" + *to + "> gets this");
}

awaitable<void> Conn::HandleData(const Command&) {
  co_await Reply(354, kNoEnhancedCode, "Go ahead. End your data with <CR><LF>.<CR><LF>");
  StartContent();
  DotDecoder decoder(ctx_.options.max_message_bytes);
  std::string message;
  Error read_err = co_await stream_.ReadDot(decoder, &message);
  // Timeouts, failures and a closed socket leave the stream's position unknown, so the connection
  // ends instead of reading on.
  if (LostInContent(read_err)) {
    co_await LoseContent(read_err);
    co_return;
  }
  // Other read errors reach the session as a failed message, and the client hears the session's
  // verdict.
  Result<std::string> content = !read_err.ok() ? Result<std::string>(Fail(read_err)) : std::move(message);
  Error result = co_await RunData(std::move(content));
  // Whatever is left of the message is consumed before the reply.
  if (!decoder.ended()) {
    Error rest = co_await stream_.ReadDot(decoder, nullptr);
    if (LostInContent(rest)) {
      co_await LoseContent(rest, true);
      co_return;
    }
  }
  co_await ReplyResult(result);
  co_await ResetTransaction();
}

void Conn::StartContent() {
  // Set once per transaction, so DATA and every BDAT chunk share one max_message_time budget.
  // Example: with 10 minutes, a chunk started after 8 minutes has 2 left.
  if (!txn_->content_until) txn_->content_until = Clock::now() + ctx_.options.max_message_time;
  stream_.StartContent(*txn_->content_until);
}

awaitable<void> Conn::LoseContent(const Error& err, bool session_told) {
  // Leaving kChunking first keeps ResetTransaction and Close from telling the session of a reset
  // on top of this failure.
  state_ = State::kRecipients;
  // session_told is true when RunData already ran for this message, so the session hears of the
  // failure once.
  if (!session_told) (void)co_await RunData(Fail(err));
  co_await HandleReadError(err);
  stream_.End();
  co_await ResetTransaction();
}

awaitable<void> Conn::HandleBdat(const Command& cmd) {
  const auto args = Fields(cmd.arg);
  // ChunkArguments allowed one or two fields, so args[0] exists; a second field must be LAST, in
  // any letter case.
  const bool last = args.size() == 2;
  if (last && text::AsciiUpper(args[1]) != "LAST") {
    co_await Reply(501, {5, 5, 4}, "Unknown BDAT argument");
    co_return;
  }
  auto size = ParseUint32(args[0]);
  if (!size) {
    co_await Reply(501, {5, 5, 4}, "Malformed size argument");
    co_return;
  }
  StartContent();
  const std::uint64_t max = ctx_.options.max_message_bytes;
  // Example: with max_message_bytes 1000 and 900 bytes received, a 200-byte chunk makes 1100 and
  // is refused.
  if (max > 0 && txn_->bdat_bytes + *size > max) {
    co_await Reply(552, {5, 3, 4}, "Max message size exceeded");
    // The chunk is still read and discarded so that its bytes are not taken for commands.
    Error err = co_await stream_.ReadExact(*size, nullptr);
    if (LostInContent(err)) {
      co_await LoseContent(err);
      co_return;
    }
    // The transfer is aborted as by a reset; the session also hears why.
    state_ = State::kRecipients;
    (void)co_await RunData(
        Fail(Error::WithCause(ErrDataReset().text(), Refuse(552, {5, 3, 4}, "Max message size exceeded"))));
    co_await ResetTransaction();
    co_return;
  }
  // Being in kChunking during the read means that a reset or close meanwhile tells the session the
  // transfer was aborted.
  state_ = State::kChunking;
  if (Error err = co_await stream_.ReadExact(*size, &txn_->message); !err.ok()) {
    if (LostInContent(err)) {
      co_await LoseContent(err);
      co_return;
    }
    // A read error that leaves the stream usable is answered like a failed delivery;
    // ResetTransaction, still in kChunking, reports the abort to the session.
    co_await ReplyResult(err);
    co_await ResetTransaction();
    co_return;
  }
  txn_->bdat_bytes += *size;
  // Without LAST, the chunk stays in txn_->message and the state stays kChunking, so only commands
  // allowed during BDAT are accepted.
  if (!last) {
    co_await Reply(250, {2, 0, 0}, "Continue");
    co_return;
  }
  // Back to kRecipients before delivery, so the following reset does not report an abort.
  state_ = State::kRecipients;
  Error result = co_await RunData(std::move(txn_->message));
  co_await ReplyResult(result);
  co_await ResetTransaction();
}

awaitable<void> Conn::HandleRset(const Command&) {
  co_await ResetTransaction();
  co_await Reply(250, {2, 0, 0}, "Session reset");
}

awaitable<void> Conn::HandleNoop(const Command&) {
  co_await Reply(250, {2, 0, 0}, "I have successfully done nothing");
}

awaitable<void> Conn::HandleQuit(const Command&) {
  co_await Reply(221, {2, 0, 0}, "Bye");
  // Ending the stream stops Turn's loop, which then closes the connection.
  stream_.End();
}

awaitable<void> Conn::HandleVrfy(const Command&) {
  co_await Reply(252, {2, 5, 0}, "Cannot VRFY user, but will accept message");
}

awaitable<void> Conn::HandleAuth(const Command& cmd) {
  const auto parts = Fields(cmd.arg);
  if (parts.empty()) {
    co_await Reply(502, {5, 5, 4}, "Missing parameter");
    co_return;
  }
  // With a user list, AUTH logs in; without one, every AUTH is refused, with the reason chosen
  // below.
  if (ctx_.options.users) {
    co_await Login(parts);
    co_return;
  }
  if (!ctx_.options.allow_insecure_auth) {
    co_await Reply(523, {5, 7, 10}, "TLS is required");
    co_return;
  }
  // Bad base64 in the initial response is reported before the mechanism is refused.
  if (parts.size() > 1 && !DecodeSASLResponse(parts[1])) {
    co_await Reply(454, {4, 7, 0}, "Invalid base64 data");
    co_return;
  }
  co_await Reply(504, {5, 7, 4}, "Unsupported authentication mechanism");
}

awaitable<void> Conn::Login(const std::vector<std::string>& args) {
  if (!LoginOffered()) {
    co_await Reply(538, {5, 7, 11}, "Encryption required for requested authentication mechanism");
    co_return;
  }
  if (logged_in_) {
    co_await Reply(503, {5, 5, 1}, "Already authenticated");
    co_return;
  }
  if (txn_) {
    co_await Reply(503, {5, 5, 1}, "AUTH not allowed during a mail transaction");
    co_return;
  }
  const std::string mechanism = text::AsciiUpper(args[0]);
  if (mechanism != "PLAIN" && mechanism != "LOGIN") {
    co_await Reply(504, {5, 7, 4}, "Unsupported authentication mechanism");
    co_return;
  }
  auto hostport = url::SplitHostPort(stream_.remote());
  asio::error_code bad_address;
  auto attempt = ctx_.options.failed_logins->Begin(asio::ip::make_address(hostport ? hostport->host : "", bad_address));
  if (!attempt) {
    // Not checked, but paused all the same: a guesser's connection gets one answer a second.
    asio::steady_timer pause(stream_.executor(), ctx_.options.login_failure_delay);
    (void)co_await pause.async_wait(async::kTuple);
    co_await Reply(454, {4, 7, 0}, "Temporary authentication failure");
    co_return;
  }
  // PLAIN: the whole response; LOGIN: the name, then the password.
  std::optional<std::string> first;
  if (args.size() > 1) {
    auto decoded = DecodeSASLResponse(args[1]);
    if (!decoded) {
      co_await Reply(454, {4, 7, 0}, "Invalid base64 data");
      co_return;
    }
    first = std::move(*decoded);
  } else {
    // With no initial response the client is prompted: an empty prompt for PLAIN, LOGIN's first
    // prompt otherwise.
    first = co_await Challenge(mechanism == "PLAIN" ? "" : "VXNlcm5hbWU6");
    // A nullopt means Challenge has already replied or ended the stream.
    if (!first) co_return;
  }
  access::Credentials creds;
  if (mechanism == "PLAIN") {
    // A malformed response fails like a wrong password.
    if (auto parsed = access::ParsePlain(*first)) creds = std::move(*parsed);
    // The decoded response holds the password, so it is wiped once parsed.
    OPENSSL_cleanse(first->data(), first->size());
  } else {
    creds.user = std::move(*first);
    auto password = co_await Challenge("UGFzc3dvcmQ6");
    if (!password) co_return;
    creds.password = std::move(*password);
  }
  // started is taken after the attempt's Turn, so any wait there is not part of the failure delay.
  co_await attempt.Turn();
  const auto started = Clock::now();
  // The users as they are now, held until the check ends even if a reload replaces them.
  const auto users = ctx_.options.users->Get();
  // Made apart from the co_await: GCC 12 may destroy by-value temporaries there twice.
  auto check = users->Check(std::string(creds.user), std::move(creds.password));
  const auto verdict = co_await std::move(check);
  // A busy checker is a temporary failure: neither login_failures_ nor the attempt records it.
  if (verdict == access::Users::Verdict::kBusy) {
    co_await Reply(454, {4, 7, 0}, "Temporary authentication failure");
    co_return;
  }
  if (verdict == access::Users::Verdict::kMatch) {
    attempt.Release();
    logged_in_ = true;
    co_await Reply(235, {2, 7, 0}, "Authentication successful");
    co_return;
  }
  // Example of the pause below: with a 1 s login_failure_delay and a check that took 300 ms, the
  // timer waits 700 ms; a check longer than the delay adds no wait.
  ++login_failures_;
  attempt.Failed(creds.user, stream_.remote());
  // Timed from the start of the check, so that the answer does not tell the hash's cost.
  asio::steady_timer pause(stream_.executor(), started + ctx_.options.login_failure_delay);
  (void)co_await pause.async_wait(async::kTuple);
  co_await Reply(535, {5, 7, 8}, "Authentication credentials invalid");
  // Counted per connection: the third invalid answer is followed by a 421 and the end of the
  // stream.
  if (login_failures_ >= kMaxLoginFailures) {
    co_await Reply(421, {4, 7, 0}, "Too many failed logins, closing connection");
    stream_.End();
  }
}

awaitable<std::optional<std::string>> Conn::Challenge(std::string_view prompt) {
  co_await Reply(334, kNoEnhancedCode, prompt);
  // Each answer gets a fresh read deadline, starting once the prompt is written.
  stream_.StartReadDeadline();
  auto line = co_await stream_.ReadLine();
  if (!line) {
    co_await HandleReadError(line.error());
    // A failed read during the exchange ends the connection, whatever the error.
    stream_.End();
    co_return std::nullopt;
  }
  // The line may still end in CR or LF, so these are stripped before the cancel test and decoding.
  std::string_view answer = *line;
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.remove_suffix(1);
  if (answer == "*") {
    co_await Reply(501, {5, 0, 0}, "Authentication cancelled");
    co_return std::nullopt;
  }
  // An empty answer is not passed to the decoder.
  auto decoded = answer.empty() ? Result<std::string>() : DecodeSASLResponse(answer);
  if (!decoded) {
    co_await Reply(454, {4, 7, 0}, "Invalid base64 data");
    co_return std::nullopt;
  }
  co_return std::move(*decoded);
}

awaitable<void> Conn::HandleStartTLS(const Command&) {
  if (!ctx_.options.tls) {
    co_await Reply(502, {5, 5, 1}, "TLS not supported");
    co_return;
  }
  if (stream_.tls()) {
    co_await Reply(502, {5, 5, 1}, "TLS already active");
    co_return;
  }
  co_await Reply(220, {2, 0, 0}, "Ready to start TLS");
  if (stream_.ending()) co_return;
  // The dialogue starts over: a fresh EHLO, and no login carried across.
  helo_.clear();
  logged_in_ = false;
  // helo_ is now empty, so the reset leaves state_ at kGreeted and the client must greet again
  // after the handshake.
  co_await ResetTransaction();
  stream_.ExpectTls();
}

awaitable<bool> Conn::Handshake(Error waited) {
  Error err = std::move(waited);
  // A failed wait or a draining server skips the handshake; either way the connection ends without
  // a reply.
  if (err.ok() && !ctx_.draining) {
    const auto place = ctx_.handshakes ? ctx_.handshakes->Enter() : HandshakeLimit::Place();
    if (ctx_.handshakes && !place) {
      stream_.End();  // too many at once: this client goes without a word
      co_return false;
    }
    err = co_await stream_.StartTls(*ctx_.options.tls);
    if (err.ok()) co_return true;
  }
  const auto* re = err.As<ReadError>();
  // Only unexpected failures are logged; timeouts and clients that hang up are not.
  if (re && re->kind == ReadFailure::kOther)
    ctx_.LogError(fmt::format("error handling {}: {}", stream_.remote(), err.text()));
  stream_.End();
  co_return false;
}

awaitable<void> Conn::HandleNotImplemented(const Command& cmd) {
  co_await Reply(502, {5, 5, 1}, cmd.name + " command not implemented");
}

awaitable<void> Conn::ReplyResult(const Error& result) {
  if (result.ok()) {
    co_await Reply(250, {2, 0, 0}, "OK: queued");
  } else {
    co_await ReplyToError(result, 554, {5, 0, 0}, "Error: transaction failed: " + result.text());
  }
}

awaitable<void> Conn::ResetTransaction() {
  // Taken before state_ changes: only a transfer cut off mid-BDAT is reported to the session as
  // reset.
  const bool aborted = state_ == State::kChunking;
  txn_.reset();
  // Example: after STARTTLS cleared helo_, state_ falls to kGreeted; after a finished transaction
  // it stays kIntroduced.
  state_ = helo_.empty() ? State::kGreeted : State::kIntroduced;
  if (aborted) (void)co_await RunData(Fail(ErrDataReset()));
  if (session_) session_->Reset();
}

awaitable<Error> Conn::RunData(Result<std::string> message) {
  // Without a session, as before any greeting, there is nothing to deliver to and the result is
  // success.
  if (!session_) co_return Error();
  // The forward may take long: meanwhile the connection holds no read buffer.
  stream_.Release();
  BufferedReader reader(std::move(message));
  co_return co_await session_->Data(reader);
}

awaitable<void> Conn::Panic(std::exception_ptr fault) {
  co_await Reply(421, {4, 0, 0}, "Internal server error");
  co_await Close();
  // Logged after Close, so the session's Logout has already run; Close logs its own faults
  // separately.
  LogPanic(fault);
}

void Conn::LogPanic(std::exception_ptr fault) {
  ctx_.LogError(fmt::format("panic serving {}: {}\n{}", stream_.remote(), FaultText(fault), StackText()));
}

awaitable<void> Conn::Close() {
  // A closed stream means this has already run.
  if (stream_.closed()) co_return;
  stream_.End();
  std::exception_ptr fault;
  // Session faults are held until after stream_.Close, so a throwing Logout cannot leave the
  // socket open.
  try {
    if (state_ == State::kChunking) {
      state_ = State::kRecipients;
      (void)co_await RunData(Fail(ErrDataReset()));
    }
    // Logout's error is dropped, since the connection is going regardless.
    if (session_) (void)session_->Logout();
  } catch (...) {
    fault = std::current_exception();
  }
  stream_.Close();
  if (fault) LogPanic(fault);
}

awaitable<void> Conn::ReplyShuttingDown() { co_await Reply(421, {4, 3, 2}, "Service shutting down"); }

awaitable<void> Conn::Reply(int code, EnhancedCode ec, std::string_view text) {
  // Every reply is counted by code; the write's result is discarded, so a failed reply never stops
  // a handler.
  if (ctx_.options.metrics) ctx_.options.metrics->Reply(code);
  (void)co_await stream_.Write(FormatReply(code, ec, text));
}

awaitable<void> Conn::ReplyRefusal(const Error& err) { co_await ReplyToError(err, 451, {4, 0, 0}, err.text()); }

awaitable<void> Conn::ReplyToError(const Error& err, int code, EnhancedCode ec, std::string_view fallback) {
  // An SMTPError carries its own code and text; any other error gets the caller's fallback, such
  // as 451 for refusals and 554 for failed deliveries.
  if (const auto* s = err.As<SMTPError>()) {
    co_await Reply(s->code, s->enhanced, s->message);
  } else {
    co_await Reply(code, ec, fallback);
  }
}

}  // namespace brimlet::smtp::server
