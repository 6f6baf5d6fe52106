/*
 * Serves one SMTP client on an asio socket as a coroutine. Serve reads command lines from the
 * buffer in_ (with the read position pos_) and passes them through HandleLine and Handle to
 * per-command handlers. These check the transaction state in txn_, call the backend Session, and
 * answer through Reply. Message content is collected either by DATA (dot-terminated, in ReadDot)
 * or by BDAT (counted chunks, in ReadRaw). RunData then hands it to Session::Data on the worker
 * pool and resumes on the connection's executor. Timeouts and aborts come from outside through
 * CheckDeadline and Abort: they cancel the pending socket wait, and the flags waiting_, timed_out_
 * and closing_ tell the woken read or write why it was cancelled.
 */
#include "smtp/server/conn.hpp"

#include <execinfo.h>

#include <charconv>
#include <cstdlib>

#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "smtp/server/parse.hpp"
#include "base/text.hpp"

namespace brimlet::smtp::server {

namespace {

using asio::awaitable;
// Completion token that makes awaited socket operations return their error code in a tuple instead
// of throwing, so every failure is handled as a value.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Compared after a pre-increment, so the fourth error reported through ProtocolError ends the
// connection. Replies sent directly with Reply are not counted.
constexpr int kErrThreshold = 3;
constexpr std::size_t kLineRoom = 512;          // read size while waiting for a command
constexpr std::size_t kContentRoom = 16 * 1024;  // read size for message content

// The message as the listener buffered it, or the error that ended the transfer.
class BufferedReader final : public MessageReader {
 public:
  // The content is buffered before Data runs. A read error such as a size limit or an abort is
  // stored here instead, so the session sees why the transfer ended.
  explicit BufferedReader(Result<std::string> message) : message_(std::move(message)) {}
  Result<std::string> ReadAll() override {
    if (!message_) return message_;
    // Moves the bytes out, so a second ReadAll yields an empty string. A stored error is returned
    // on every call.
    return std::exchange(*message_, std::string());
  }

 private:
  Result<std::string> message_;
};

// Runs Session::Data on a worker and hands the outcome back to the connection's
// executor; a fault thrown by Data travels as the exception of the wait.
struct DataJob {
  WorkerPool* pool;
  Session* session;
  std::shared_ptr<MessageReader> reader;
  // Holding outstanding work on this executor keeps the event loop from running out of work while
  // only the worker is busy.
  asio::any_io_executor work;  // keeps the event loop alive meanwhile

  // Called by async_initiate with the coroutine's completion handler. The handler is moved into
  // the worker task, so it runs exactly once: from the post below.
  template <class Handler>
  void operator()(Handler handler) && {
    pool->Submit([handler = std::move(handler), session = session, reader = std::move(reader),
                  work = std::move(work)]() mutable {
      std::exception_ptr fault;
      Error err;
      // Anything thrown by the session is caught on the worker. It is passed as the exception_ptr
      // argument, which use_awaitable rethrows inside the awaiting coroutine; from there Serve
      // turns it into Panic.
      try {
        err = session->Data(*reader);
      } catch (...) {
        fault = std::current_exception();
      }
      auto ex = asio::get_associated_executor(handler);
      // Resumes the connection on the handler's own executor, not on the worker thread, so the
      // connection's state is only touched from its own task.
      asio::post(ex, [handler = std::move(handler), fault, err = std::move(err)]() mutable {
        std::move(handler)(fault, std::move(err));
      });
    });
  }
};

// Every line but the last gets the "code-" continuation form, and only the last carries the
// enhanced code. Example: 250, {2,0,0}, "a\nb" gives "250-a\r\n250 2.0.0 b\r\n". A text ending in
// '\n' yields an empty final line.
std::string FormatReply(int code, EnhancedCode ec, std::string_view text) {
  std::string out;
  for (;;) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    out += fmt::format("{}-{}\r\n", code, text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  if (ec.empty()) out += fmt::format("{} {}\r\n", code, text);
  else out += fmt::format("{} {}.{}.{} {}\r\n", code, ec.cls, ec.subject, ec.detail, text);
  return out;
}

// A decimal of at most 32 bits, digits only.
std::optional<std::uint32_t> ParseUint32(std::string_view s) {
  // The digit loop rejects signs, spaces and an empty string. from_chars then rejects overflow:
  // "4294967296" gives result_out_of_range and so nullopt.
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct Refusal {
  int code;
  EnhancedCode ec;
  std::string text;
};

// Returns nullopt when the parameter is acceptable. For the first refusal it returns the code and
// text to send; the caller stops at that point.
std::optional<Refusal> MailParamRefusal(const std::string& key, const std::string& value, std::size_t max_size) {
  if (key == "SIZE") {
    auto size = ParseUint32(value);
    if (!size) return Refusal{501, {5, 5, 4}, "Unable to parse SIZE as an integer"};
    // A max_size of 0 means no limit. With max_size 1000, SIZE=2000 is refused with 552, while
    // SIZE=abc gets 501 before any comparison.
    if (max_size > 0 && *size > max_size) return Refusal{552, {5, 3, 4}, "Max message size exceeded"};
    return std::nullopt;
  }
  if (key == "BODY") {
    // BODY values are compared case-insensitively, so "8bitmime" is accepted.
    const std::string body = text::ToUpper(value);
    if (body == "7BIT" || body == "8BITMIME") return std::nullopt;
    if (body == "BINARYMIME") return Refusal{504, {5, 5, 4}, "BINARYMIME is not implemented"};
    return Refusal{501, {5, 5, 4}, "Unknown BODY value"};
  }
  if (key == "AUTH") {
    // The value is xtext-encoded. After decoding it must be "<>" or one complete mailbox with
    // nothing after it; an empty or undecodable value is refused.
    auto decoded = DecodeXtext(value);
    if (!decoded || decoded->empty()) return Refusal{500, {5, 5, 4}, "Malformed AUTH parameter value"};
    if (*decoded == "<>") return std::nullopt;
    PathParser p(*decoded);
    if (!p.ParseMailbox() || !p.rest().empty()) return Refusal{500, {5, 5, 4}, "Malformed AUTH parameter mailbox"};
    return std::nullopt;
  }
  // Known extensions that are not offered get 504. Any other key gets 500.
  if (key == "RET" || key == "ENVID" || key == "SMTPUTF8" || key == "REQUIRETLS")
    return Refusal{504, {5, 5, 4}, key + " is not implemented"};
  return Refusal{500, {5, 5, 4}, "Unknown MAIL FROM argument"};
}

// No RCPT parameter is supported.
Refusal RcptParamRefusal(const std::string& key) {
  if (key == "NOTIFY" || key == "ORCPT" || key == "RRVS" || key == "MT-PRIORITY")
    return Refusal{504, {5, 5, 4}, key + " is not implemented"};
  if (key == "BY") return Refusal{504, {5, 5, 4}, "DELIVERBY is not implemented"};
  return Refusal{500, {5, 5, 4}, "Unknown RCPT TO argument"};
}

// Rethrowing is the only way to reach the stored exception and its what() text. Anything not
// derived from std::exception gets a fixed text.
std::string FaultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Captures up to 64 frames of the current stack. If backtrace_symbols returns null, the raw frame
// addresses are printed instead; the symbol array comes from a single allocation released by free.
std::string StackText() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols ? symbols.get()[i] : fmt::format("{}", frames[i]);
    out += '\n';
  }
  return out;
}

}  // namespace

Error ErrDataTooLarge() {
  // The Error is built once, on the first call, and each later call returns a copy of it.
  static const Error err = Error::Make<SMTPError>(552, EnhancedCode{5, 3, 4}, "Maximum message size exceeded");
  return err;
}

Error ErrTooLongLine() {
  static const Error err = Error::Make<ReadError>(ReadFailure::kTooLongLine, "smtp: too long a line in input stream");
  return err;
}

Error ErrDataReset() {
  static const Error err = Error::Make<ReadError>(ReadFailure::kAborted, "smtp: message transmission aborted");
  return err;
}

// Without a configured error log, errors are dropped.
void ServerContext::LogError(const std::string& line) const {
  if (options.error_log) options.error_log->Print(line);
}

// The registry is shared by every connection of the context, so insertion happens under its mutex.
// The returned position is kept, so the destructor can erase this entry without searching.
Conn::Conn(ServerContext& ctx, asio::ip::tcp::socket socket, std::string remote, std::string local)
    : ctx_(ctx),
      registry_(ctx.registry),
      socket_(std::move(socket)),
      remote_(std::move(remote)),
      local_(std::move(local)) {
  std::lock_guard lock(registry_.mutex);
  registry_pos_ = registry_.conns.insert(registry_.conns.end(), this);
}

Conn::~Conn() {
  std::lock_guard lock(registry_.mutex);
  registry_.conns.erase(registry_pos_);
}

// Taking the shared_ptr by value keeps the Conn alive for the whole coroutine, whoever else drops
// their reference.
awaitable<void> Conn::Run(std::shared_ptr<Conn> conn) { co_await conn->Serve(); }

// Acts only while a read or wait is pending. timed_out_ is set before the cancel, so the woken
// operation reports a timeout instead of a plain cancellation.
void Conn::CheckDeadline(Clock::time_point now) {
  if (waiting_ && now >= deadline_) {
    timed_out_ = true;
    asio::error_code ignored;
    socket_.cancel(ignored);
  }
}

// closing_ is set before the cancel, so the woken operation reports a closed connection, and the
// Serve loop ends.
void Conn::Abort() {
  closing_ = true;
  asio::error_code ignored;
  socket_.cancel(ignored);
}

awaitable<void> Conn::Serve() {
  asio::error_code ignored;
  // Write calls write_some synchronously and relies on would_block to know when to wait, so the
  // socket must be non-blocking.
  socket_.non_blocking(true, ignored);
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  co_await Reply(220, kNoEnhancedCode, ctx_.options.domain + " ESMTP Service Ready");
  while (!closing_) {
    Compact(true);
    // The read deadline is set once per command. A whole DATA or BDAT transfer read within that
    // command shares the same read_timeout.
    read_deadline_ = Clock::now() + ctx_.options.read_timeout;
    auto line = co_await ReadLine();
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
    // A handler that threw leaves the connection state unknown. Panic replies 421 and closes, so
    // the loop is left without the Close below.
    if (fault) {
      co_await Panic(fault);
      co_return;
    }
  }
  co_await Close();
}

awaitable<void> Conn::HandleReadError(const Error& err) {
  const auto* re = dynamic_cast<const ReadError*>(err.detail());
  ReadFailure kind = re ? re->kind : ReadFailure::kOther;
  // End of input and a closed connection get no reply, since nothing could receive it. Only
  // unexpected errors are logged.
  switch (kind) {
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
      ctx_.LogError(fmt::format("error handling {}: {}", remote_, err.text()));
  }
}

awaitable<void> Conn::HandleLine(const std::string& line) {
  auto cmd = ParseCommand(line);
  if (!cmd) {
    co_await ProtocolError(501, {5, 5, 2}, "Bad command");
    co_return;
  }
  co_await Handle(cmd->name, cmd->arg);
}

awaitable<void> Conn::ProtocolError(int code, EnhancedCode ec, const std::string& text) {
  co_await Reply(code, ec, text);
  // Counts errors over the whole connection; the count is never lowered by later good commands.
  if (++err_count_ > kErrThreshold) {
    co_await Reply(500, {5, 5, 1}, "Too many errors. Quiting now");
    closing_ = true;
  }
}

awaitable<void> Conn::Handle(const std::string& cmd, const std::string& arg) {
  if (cmd.empty()) {
    co_await ProtocolError(500, {5, 5, 2}, "Error: bad syntax");
  } else if (cmd == "SEND" || cmd == "SOML" || cmd == "SAML" || cmd == "EXPN" || cmd == "HELP" || cmd == "TURN") {
    co_await Reply(502, {5, 5, 1}, cmd + " command not implemented");
  } else if (cmd == "HELO" || cmd == "EHLO") {
    co_await HandleGreet(cmd == "EHLO", arg);
  } else if (cmd == "LHLO") {
    co_await Reply(500, {5, 5, 1}, "This is not a LMTP server");
  } else if (cmd == "MAIL") {
    co_await HandleMail(arg);
  } else if (cmd == "RCPT") {
    co_await HandleRcpt(arg);
  } else if (cmd == "VRFY") {
    co_await Reply(252, {2, 5, 0}, "Cannot VRFY user, but will accept message");
  } else if (cmd == "NOOP") {
    co_await Reply(250, {2, 0, 0}, "I have successfully done nothing");
  } else if (cmd == "RSET") {
    // The transaction and the session are reset before the 250 reply, so a pipelined MAIL after
    // RSET starts clean.
    co_await ResetTransaction();
    co_await Reply(250, {2, 0, 0}, "Session reset");
  } else if (cmd == "BDAT") {
    co_await HandleBdat(arg);
  } else if (cmd == "DATA") {
    co_await HandleData(arg);
  } else if (cmd == "QUIT") {
    co_await Reply(221, {2, 0, 0}, "Bye");
    closing_ = true;
  } else if (cmd == "AUTH") {
    co_await HandleAuth(arg);
  } else if (cmd == "STARTTLS") {
    co_await Reply(502, {5, 5, 1}, "TLS not supported");
  } else {
    co_await ProtocolError(500, {5, 5, 2}, "Syntax errors, " + cmd + " command unrecognized");
  }
}

// The first greeting creates the session. A repeated greeting keeps it but resets any open
// transaction. A backend that returns no session makes this throw, which Serve turns into Panic.
awaitable<void> Conn::HandleGreet(bool enhanced, const std::string& arg) {
  auto domain = ParseHelloArgument(arg);
  if (!domain) {
    co_await Reply(501, {5, 5, 2}, "Domain/address argument required for HELO");
    co_return;
  }
  helo_ = *domain;
  if (session_) {
    co_await ResetTransaction();
  } else {
    session_ = ctx_.backend.NewSession(remote_);
    if (!session_) throw std::runtime_error("backend gave no session");
  }
  if (!enhanced) {
    co_await Reply(250, {2, 0, 0}, "Hello " + *domain);
    co_return;
  }
  std::string caps = "Hello " + *domain + "\nPIPELINING\n8BITMIME\nENHANCEDSTATUSCODES\nCHUNKING";
  // SIZE and LIMITS are advertised only when their limits are set (above 0), matching the checks
  // in HandleMail, HandleRcpt, HandleData and HandleBdat.
  if (ctx_.options.max_message_bytes > 0) caps += fmt::format("\nSIZE {}", ctx_.options.max_message_bytes);
  if (ctx_.options.max_recipients > 0) caps += fmt::format("\nLIMITS RCPTMAX={}", ctx_.options.max_recipients);
  co_await Reply(250, kNoEnhancedCode, caps);
}

awaitable<void> Conn::ReplyToError(const Error& err, int code, EnhancedCode ec, std::string_view fallback) {
  // A session error that carries its own SMTP code is sent as is. Any other error gets the
  // caller's code and text.
  if (const auto* s = dynamic_cast<const SMTPError*>(err.detail())) {
    co_await Reply(s->code, s->enhanced, s->message);
  } else {
    co_await Reply(code, ec, fallback);
  }
}

awaitable<void> Conn::HandleMail(const std::string& arg) {
  if (helo_.empty()) {
    co_await Reply(502, {5, 5, 1}, "Please introduce yourself first.");
    co_return;
  }
  // While a BDAT transfer is open, a new transaction cannot start.
  if (txn_ && txn_->chunked) {
    co_await Reply(502, {5, 5, 1}, "MAIL not allowed during message transfer");
    co_return;
  }
  static const std::string kSyntax = "Was expecting MAIL arg syntax of FROM:<address>";
  auto rest = CutPrefixFold(arg, "FROM:");
  if (!rest) {
    co_await Reply(501, {5, 5, 2}, kSyntax);
    co_return;
  }
  const std::string trimmed = text::TrimSpace(*rest);
  PathParser parser(trimmed);
  auto from = parser.ParseReversePath();
  if (!from) {
    co_await Reply(501, {5, 5, 2}, kSyntax);
    co_return;
  }
  auto params = ParseArgs(parser.rest());
  if (!params) {
    co_await Reply(501, {5, 5, 4}, "Unable to parse MAIL ESMTP parameters");
    co_return;
  }
  // Parameters are checked in the map's key order. The first refusal is sent, and the session is
  // not called.
  for (const auto& [key, value] : *params) {
    if (auto refusal = MailParamRefusal(key, value, ctx_.options.max_message_bytes)) {
      co_await Reply(refusal->code, refusal->ec, refusal->text);
      co_return;
    }
  }
  if (Error err = session_->Mail(*from, *params)) {
    co_await ReplyToError(err, 451, {4, 0, 0}, err.text());
    co_return;
  }
  co_await Reply(250, {2, 0, 0}, "Roger, accepting mail from <" + *from + ">");
  // The transaction record is created only after the session accepts the sender. A later MAIL in
  // the same transaction keeps the existing record and its recipients.
  if (!txn_) txn_.emplace();
}

awaitable<void> Conn::HandleRcpt(const std::string& arg) {
  if (!txn_) {
    co_await Reply(502, {5, 5, 1}, "Missing MAIL FROM command.");
    co_return;
  }
  if (txn_->chunked) {
    co_await Reply(502, {5, 5, 1}, "RCPT not allowed during message transfer");
    co_return;
  }
  static const std::string kSyntax = "Was expecting RCPT arg syntax of TO:<address>";
  auto rest = CutPrefixFold(arg, "TO:");
  if (!rest) {
    co_await Reply(501, {5, 5, 2}, kSyntax);
    co_return;
  }
  const std::string trimmed = text::TrimSpace(*rest);
  PathParser parser(trimmed);
  auto to = parser.ParsePath();
  if (!to) {
    co_await Reply(501, {5, 5, 2}, kSyntax);
    co_return;
  }
  const int max = ctx_.options.max_recipients;
  // Checked before the parameters and before the session. With max_recipients 2, the third RCPT
  // gets 452 and the first two stay recorded.
  if (max > 0 && txn_->recipients.size() >= static_cast<std::size_t>(max)) {
    co_await Reply(452, {4, 5, 3}, fmt::format("Maximum limit of {} recipients reached", max));
    co_return;
  }
  auto params = ParseArgs(parser.rest());
  if (!params) {
    co_await Reply(501, {5, 5, 4}, "Unable to parse RCPT ESMTP parameters");
    co_return;
  }
  // Any parameter at all refuses the recipient: the body returns on the first key, alphabetically
  // the smallest.
  for (const auto& [key, value] : *params) {
    auto refusal = RcptParamRefusal(key);
    co_await Reply(refusal.code, refusal.ec, refusal.text);
    co_return;
  }
  if (Error err = session_->Rcpt(*to, *params)) {
    co_await ReplyToError(err, 451, {4, 0, 0}, err.text());
    co_return;
  }
  // Recorded only after the session accepts the recipient, so DATA and BDAT count only accepted
  // ones.
  txn_->recipients.push_back(*to);
  co_await Reply(250, {2, 0, 0}, "I'll make sure <" + *to + "> gets this");
}

awaitable<void> Conn::HandleData(const std::string& arg) {
  if (!arg.empty()) {
    co_await Reply(501, {5, 5, 4}, "DATA command should not have any arguments");
    co_return;
  }
  if (txn_ && txn_->chunked) {
    co_await Reply(502, {5, 5, 1}, "DATA not allowed during message transfer");
    co_return;
  }
  if (!txn_ || txn_->recipients.empty()) {
    co_await Reply(502, {5, 5, 1}, "Missing RCPT TO command.");
    co_return;
  }
  co_await Reply(354, kNoEnhancedCode, "Go ahead. End your data with <CR><LF>.<CR><LF>");

  // The state is kept here, not inside ReadDot, so the draining call below can resume exactly
  // where the first read stopped.
  DotState state = DotState::kBeginLine;
  std::string message;
  Error read_err = co_await ReadDot(state, &message, ctx_.options.max_message_bytes);
  // A read error still goes to RunData in place of the content, so the session learns the transfer
  // failed.
  Result<std::string> content = read_err ? Result<std::string>(Fail(read_err)) : std::move(message);
  Error result = co_await RunData(std::move(content));
  // Whatever the session left unread is consumed before the reply.
  if (state != DotState::kEnd) (void)co_await ReadDot(state, nullptr, 0);
  // The reply comes only after the rest of the message has been consumed. Otherwise its lines
  // would be parsed as commands. After a line that is too long, the drain returns at once.
  co_await ReplyResult(result);
  // Each DATA ends the transaction, whether it succeeded or failed.
  co_await ResetTransaction();
}

awaitable<void> Conn::HandleBdat(const std::string& arg) {
  const auto args = Fields(arg);
  if (args.empty()) {
    co_await Reply(501, {5, 5, 4}, "Missing chunk size argument");
    co_return;
  }
  if (args.size() > 2) {
    co_await Reply(501, {5, 5, 4}, "Too many arguments");
    co_return;
  }
  if (!txn_ || txn_->recipients.empty()) {
    co_await Reply(502, {5, 5, 1}, "Missing RCPT TO command.");
    co_return;
  }
  bool last = false;
  if (args.size() == 2) {
    if (text::AsciiUpper(args[1]) != "LAST") {
      co_await Reply(501, {5, 5, 4}, "Unknown BDAT argument");
      co_return;
    }
    last = true;
  }
  // The size must be a bare decimal that fits in 32 bits. "BDAT 0 LAST" is valid and finishes the
  // message with no new bytes.
  auto size = ParseUint32(args[0]);
  if (!size) {
    co_await Reply(501, {5, 5, 4}, "Malformed size argument");
    co_return;
  }
  const std::uint64_t max = ctx_.options.max_message_bytes;
  // Checks the running total before reading. With a limit of 1000 and 800 bytes already received,
  // BDAT 300 would make 1100 and is refused. The chunk is still read and dropped, so the next
  // command starts at the right byte.
  if (max > 0 && txn_->bdat_bytes + *size > max) {
    co_await Reply(552, {5, 3, 4}, "Max message size exceeded");
    (void)co_await ReadRaw(*size, nullptr);
    co_await ResetTransaction();
    co_return;
  }
  // Set before reading. If the read fails, ResetTransaction sees an open transfer and reports the
  // abort to the session through RunData.
  txn_->chunked = true;
  Error err = co_await ReadRaw(*size, &txn_->message);
  if (err) {
    co_await ReplyResult(err);
    co_await ResetTransaction();
    co_return;
  }
  txn_->bdat_bytes += *size;
  // A non-last chunk leaves chunked set, which blocks MAIL, RCPT and DATA until LAST or a reset.
  if (!last) {
    co_await Reply(250, {2, 0, 0}, "Continue");
    co_return;
  }
  // Cleared before RunData, so the ResetTransaction that follows does not report an abort for a
  // message that was delivered.
  txn_->chunked = false;
  Error result = co_await RunData(std::move(txn_->message));
  co_await ReplyResult(result);
  co_await ResetTransaction();
}

// No path authenticates; each one ends in a refusal. The checks run in this order: greeting, a
// mechanism given, the insecure-auth option, a well-formed initial response, then 504 for any
// mechanism.
awaitable<void> Conn::HandleAuth(const std::string& arg) {
  if (helo_.empty()) {
    co_await Reply(502, {5, 5, 1}, "Please introduce yourself first.");
    co_return;
  }
  const auto parts = Fields(arg);
  if (parts.empty()) {
    co_await Reply(502, {5, 5, 4}, "Missing parameter");
    co_return;
  }
  if (!ctx_.options.allow_insecure_auth) {
    co_await Reply(523, {5, 7, 10}, "TLS is required");
    co_return;
  }
  if (parts.size() > 1 && !DecodeSASLResponse(parts[1])) {
    co_await Reply(454, {4, 7, 0}, "Invalid base64 data");
    co_return;
  }
  co_await Reply(504, {5, 7, 4}, "Unsupported authentication mechanism");
}

awaitable<void> Conn::ReplyResult(const Error& result) {
  if (!result) {
    co_await Reply(250, {2, 0, 0}, "OK: queued");
  } else {
    co_await ReplyToError(result, 554, {5, 0, 0}, "Error: transaction failed: " + result.text());
  }
}

awaitable<void> Conn::ResetTransaction() {
  // Read before txn_ is cleared. An open BDAT transfer means the session may be waiting for
  // content, so Data is run with the abort error.
  const bool aborted = txn_ && txn_->chunked;
  txn_.reset();
  if (aborted) (void)co_await RunData(Fail(ErrDataReset()));
  if (session_) session_->Reset();
}

awaitable<Error> Conn::RunData(Result<std::string> message) {
  Session* session = session_.get();
  // Without a session, nothing is forwarded and the outcome counts as success.
  if (!session) co_return Error();
  DataJob job{&ctx_.pool, session, std::make_shared<BufferedReader>(std::move(message)),
              asio::prefer(socket_.get_executor(), asio::execution::outstanding_work.tracked)};
  // The completion signature puts the exception first. use_awaitable rethrows it when set;
  // otherwise the Error becomes the awaited value.
  Error result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Error)>(
      std::move(job), asio::use_awaitable);
  co_return result;
}

// Replies while the socket is still open, then closes, then logs. Close runs only once, so a
// second Panic cannot close twice.
awaitable<void> Conn::Panic(std::exception_ptr fault) {
  co_await Reply(421, {4, 0, 0}, "Internal server error");
  co_await Close();
  LogPanic(fault);
}

void Conn::LogPanic(std::exception_ptr fault) {
  ctx_.LogError(fmt::format("panic serving {}: {}\n{}", remote_, FaultText(fault), StackText()));
}

awaitable<void> Conn::Close() {
  // closed_ makes Close idempotent. Setting closing_ along with it stops the read loops and any
  // later waits.
  if (closed_) co_return;
  closed_ = closing_ = true;
  std::exception_ptr fault;
  // Ending an open BDAT transfer and calling Logout are guarded together, so a throwing session
  // still lets the socket be shut down and closed. The fault is logged afterwards. Logout's
  // returned error is discarded.
  try {
    if (txn_ && txn_->chunked) {
      txn_->chunked = false;
      (void)co_await RunData(Fail(ErrDataReset()));
    }
    if (session_) (void)session_->Logout();
  } catch (...) {
    fault = std::current_exception();
  }
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  if (fault) LogPanic(fault);
}

// Write failures are not reported here. Write marks the connection as closing, and the Serve loop
// ends on its next check.
awaitable<void> Conn::Reply(int code, EnhancedCode ec, std::string_view text) {
  (void)co_await Write(FormatReply(code, ec, text));
}

awaitable<bool> Conn::Write(const std::string& data) {
  // Once closed, nothing is written.
  if (closed_) co_return false;
  const auto deadline = Clock::now() + ctx_.options.write_timeout;
  std::size_t off = 0;
  while (off < data.size()) {
    asio::error_code ec;
    // Synchronous writes on the non-blocking socket. A partial write advances off and retries the
    // rest.
    std::size_t n = socket_.write_some(asio::buffer(data.data() + off, data.size() - off), ec);
    off += n;
    if (!ec) continue;
    if (ec == asio::error::interrupted) continue;
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // Wait returns an empty Error on success, so a false test means the socket is writable
      // again. A timeout or closed socket falls through to closing. The deadline covers the whole
      // reply, not each part of it.
      if (!co_await Wait(true, deadline)) continue;
    }
    // A client that cannot take a reply gets no further ones.
    closing_ = true;
    co_return false;
  }
  co_return true;
}

// waiting_ and deadline_ let CheckDeadline cancel this wait from outside. After waking, a timeout
// is checked before closing, so an expired deadline is reported as a timeout.
awaitable<Error> Conn::Wait(bool for_write, Clock::time_point deadline) {
  if (closing_) co_return ReadFailed(ReadFailure::kClosed, "use of closed network connection");
  if (Clock::now() >= deadline) co_return ReadFailed(ReadFailure::kTimeout, "i/o timeout");
  deadline_ = deadline;
  timed_out_ = false;
  waiting_ = true;
  auto [ec] = co_await socket_.async_wait(
      for_write ? asio::ip::tcp::socket::wait_write : asio::ip::tcp::socket::wait_read, kTuple);
  waiting_ = false;
  if (timed_out_) co_return ReadFailed(ReadFailure::kTimeout, "i/o timeout");
  if (closing_) co_return ReadFailed(ReadFailure::kClosed, "use of closed network connection");
  if (ec) co_return SocketError(ec);
  co_return Error();
}

Error Conn::ReadFailed(ReadFailure kind, std::string_view why) const {
  return Error::Make<ReadError>(kind, fmt::format("read tcp {}->{}: {}", local_, remote_, why));
}

Error Conn::SocketError(const asio::error_code& ec) const {
  std::string why = ec.message();
  // Lowercases the first letter of the system's message so it reads like the other texts, for
  // example "Connection reset by peer" becomes "connection reset by peer".
  if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
  return ReadFailed(ReadFailure::kOther, why);
}

// Afterwards pos_ is 0, and any unread bytes sit at the front of in_.
void Conn::Compact(bool release) {
  if (pos_ == in_.size()) {
    // Keep idle connections small once a large message has passed.
    if (release && in_.capacity() > 4096) std::string().swap(in_);
    else in_.clear();
  } else if (pos_ > 0) {
    in_.erase(0, pos_);
  }
  pos_ = 0;
}

// eof_ is sticky: after the peer ends its side, every later Fill reports end of input without
// touching the socket.
awaitable<Error> Conn::Fill(std::size_t room) {
  if (eof_) co_return Error::Make<ReadError>(ReadFailure::kEndOfInput, "EOF");
  Compact(false);
  if (closing_) co_return ReadFailed(ReadFailure::kClosed, "use of closed network connection");
  if (Clock::now() >= read_deadline_) co_return ReadFailed(ReadFailure::kTimeout, "i/o timeout");
  // Reads go straight into spare room at the end of in_.
  const std::size_t old = in_.size();
  // The buffer is grown before the read and shrunk to the bytes actually received, so in_ never
  // holds uninitialised spare bytes.
  in_.resize(old + room);
  deadline_ = read_deadline_;
  timed_out_ = false;
  waiting_ = true;
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in_.data() + old, room), kTuple);
  waiting_ = false;
  in_.resize(old + n);
  // Received data wins over an error delivered with it; the error shows up on the next Fill.
  if (n > 0) co_return Error();
  if (timed_out_) co_return ReadFailed(ReadFailure::kTimeout, "i/o timeout");
  if (closing_) co_return ReadFailed(ReadFailure::kClosed, "use of closed network connection");
  if (ec == asio::error::eof) {
    eof_ = true;
    co_return Error::Make<ReadError>(ReadFailure::kEndOfInput, "EOF");
  }
  // No bytes and no error code is reported as an aborted operation.
  co_return SocketError(ec ? ec : asio::error::operation_aborted);
}

awaitable<Result<std::string>> Conn::ReadLine() {
  // too_long_ is sticky: once a line exceeds the limit, every later read fails, and Serve answers
  // 500 and closes.
  if (too_long_) co_return Fail(ErrTooLongLine());
  const std::size_t max = ctx_.options.max_line_length;
  std::size_t scan = pos_;
  for (;;) {
    while (scan < in_.size()) {
      char c = in_[scan++];
      // line_len_ is reset at each LF and kept between calls and between ReadLine and ReadDot, so
      // the limit holds for a line that arrives over several reads. A max_line_length of 0
      // disables it.
      if (c == '\n') line_len_ = 0;
      if (max > 0 && ++line_len_ > max) {
        too_long_ = true;
        co_return Fail(ErrTooLongLine());
      }
      if (c == '\n') {
        // The returned line includes its CR LF.
        std::string line = in_.substr(pos_, scan - pos_);
        pos_ = scan;
        co_return line;
      }
    }
    const std::size_t consumed = scan - pos_;
    Error err = co_await Fill(kLineRoom);
    // Compact inside Fill shifts the unread bytes to position 0, so the scan offset is rebuilt
    // from the count already scanned.
    scan = pos_ + consumed;  // Fill moves the unread bytes to the front
    if (err) {
      const auto* re = dynamic_cast<const ReadError*>(err.detail());
      if (re && re->kind == ReadFailure::kEndOfInput && consumed > 0) {
        // A last line without its line end still counts as a line.
        std::string line = in_.substr(pos_);
        pos_ = in_.size();
        co_return line;
      }
      co_return Fail(err);
    }
  }
}

// A state machine for dot-terminated content. state carries over between calls, a null out
// discards the bytes, and a limit of 0 means no size limit. End of input before the final dot line
// is reported as an unexpected end.
awaitable<Error> Conn::ReadDot(DotState& state, std::string* out, std::size_t limit) {
  const std::size_t max_line = ctx_.options.max_line_length;
  while (state != DotState::kEnd) {
    if (too_long_) co_return ErrTooLongLine();
    if (pos_ == in_.size()) {
      Error err = co_await Fill(kContentRoom);
      if (err) {
        const auto* re = dynamic_cast<const ReadError*>(err.detail());
        if (re && re->kind == ReadFailure::kEndOfInput)
          co_return Error::Make<ReadError>(ReadFailure::kUnexpectedEnd, "unexpected EOF");
        co_return err;
      }
      continue;
    }
    if (state == DotState::kData) {
      // Plain bytes up to the next CR or LF go in one piece, as far as both limits allow.
      const char* p = in_.data() + pos_;
      std::size_t k = 0, avail = in_.size() - pos_;
      while (k < avail && p[k] != '\r' && p[k] != '\n') ++k;
      // The fast path stops short of the line limit and, below, one byte short of the size limit.
      // The byte that would cross either limit therefore goes through the per-byte path, where
      // both checks run.
      if (max_line > 0) k = std::min(k, max_line > line_len_ ? max_line - line_len_ : 0);
      if (out && limit > 0) k = std::min(k, limit - 1 - out->size());
      if (k > 0) {
        if (out) out->append(p, k);
        pos_ += k;
        line_len_ += k;
        continue;
      }
    }
    {
      const char c = in_[pos_++];
      if (c == '\n') line_len_ = 0;
      if (max_line > 0 && ++line_len_ > max_line) {
        too_long_ = true;
        co_return ErrTooLongLine();
      }
      auto emit = [out](char b) {
        if (out) *out += b;
      };
      // Only CR LF ends a line; a dot that starts a line is dropped, and a dot line ends the message.
      bool as_data = false;
      switch (state) {
        case DotState::kBeginLine:
          // A leading dot is held back, not emitted. Example: "..\r\n" emits "." then CR LF, and
          // ".\r\n" ends the message.
          if (c == '.') state = DotState::kDot;
          else as_data = true;
          break;
        case DotState::kDot:
          if (c == '\r') state = DotState::kDotCR;
          else as_data = true;
          break;
        case DotState::kDotCR:
          if (c == '\n') {
            state = DotState::kEnd;
          } else {
            // The dot was followed by CR and something other than LF. The held CR is emitted and
            // the byte is treated as data, but the leading dot stays dropped.
            emit('\r');
            as_data = true;
          }
          break;
        case DotState::kCR:
          // Only CR LF returns to kBeginLine. After a bare LF the state stays kData, so a dot
          // following it is kept as data and does not end the message.
          if (c == '\n') {
            emit('\n');
            state = DotState::kBeginLine;
          } else {
            as_data = true;
          }
          break;
        case DotState::kData:
          as_data = true;
          break;
        case DotState::kEnd:
          break;
      }
      if (as_data) {
        emit(c);
        state = c == '\r' ? DotState::kCR : DotState::kData;
      }
      // Fires once the collected size reaches the limit while the terminating dot line is still
      // unread. HandleData then drains the rest with out set to null.
      if (out && limit > 0 && out->size() >= limit && state != DotState::kEnd) co_return ErrDataTooLarge();
    }
  }
  co_return Error();
}

// Reads exactly n bytes, for a BDAT chunk, appending them to out or dropping them when out is
// null. End of input before n bytes is an unexpected end.
awaitable<Error> Conn::ReadRaw(std::uint64_t n, std::string* out) {
  while (n > 0) {
    if (pos_ == in_.size()) {
      // Asks for no more than the bytes still owed, capped at kContentRoom, so a small chunk does
      // not grow the buffer by the full read size.
      Error err = co_await Fill(static_cast<std::size_t>(std::min<std::uint64_t>(n, kContentRoom)));
      if (err) {
        const auto* re = dynamic_cast<const ReadError*>(err.detail());
        if (re && re->kind == ReadFailure::kEndOfInput)
          co_return Error::Make<ReadError>(ReadFailure::kUnexpectedEnd, "unexpected EOF");
        co_return err;
      }
      continue;
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, in_.size() - pos_));
    if (out) out->append(in_, pos_, take);
    pos_ += take;
    n -= take;
  }
  co_return Error();
}

}  // namespace brimlet::smtp::server
