#pragma once
// One client connection of the listener: reading with deadlines, the command
// dispatch and the transaction state. Private to the listener.

#include <chrono>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// GCC 12 misreads the coroutine frame allocator of asio's awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "smtp/server/backend.hpp"
#include "smtp/server/listener.hpp"
#include "smtp/server/smtp_error.hpp"
#include "smtp/server/worker_pool.hpp"

namespace brimlet::smtp::server {

class Conn;

// Open connections; the deadline sweep and shutdown walk it.
struct ConnRegistry {
  std::mutex mutex;
  std::list<Conn*> conns;
};

// What every connection of one server shares.
struct ServerContext {
  Backend& backend;
  const Options& options;
  WorkerPool& pool;
  ConnRegistry& registry;

  void LogError(const std::string& line) const;
};

class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  Conn(ServerContext& ctx, asio::ip::tcp::socket socket, std::string remote, std::string local);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs the dialogue until the connection closes; keeps the connection alive meanwhile.
  static asio::awaitable<void> Run(std::shared_ptr<Conn> conn);

  // Network thread: fails a pending read or write whose deadline has passed.
  void CheckDeadline(Clock::time_point now);
  // Network thread: ends the connection at its next read or write.
  void Abort();

 private:
  struct Transaction {
    Transaction() {}  // user-provided: clang cannot default-construct it in std::optional otherwise
    std::vector<std::string> recipients;
    bool chunked = false;  // a BDAT transfer is in progress
    std::uint64_t bdat_bytes = 0;
    std::string message;
  };

  // Where DATA content decoding stands (dot-stuffing, end marker).
  enum class DotState { kBeginLine, kDot, kDotCR, kCR, kData, kEnd };

  asio::awaitable<void> Serve();
  asio::awaitable<void> HandleLine(const std::string& line);
  asio::awaitable<void> Handle(const std::string& cmd, const std::string& arg);
  asio::awaitable<void> HandleGreet(bool enhanced, const std::string& arg);
  asio::awaitable<void> HandleMail(const std::string& arg);
  asio::awaitable<void> HandleRcpt(const std::string& arg);
  asio::awaitable<void> HandleData(const std::string& arg);
  asio::awaitable<void> HandleBdat(const std::string& arg);
  asio::awaitable<void> HandleAuth(const std::string& arg);
  asio::awaitable<void> HandleReadError(const Error& err);
  asio::awaitable<void> ProtocolError(int code, EnhancedCode ec, const std::string& text);

  // Ends the transaction; a chunked transfer in progress is aborted first.
  asio::awaitable<void> ResetTransaction();
  // Runs the session's Data on a worker thread with the buffered message.
  asio::awaitable<Error> RunData(Result<std::string> message);
  asio::awaitable<void> ReplyResult(const Error& result);
  asio::awaitable<void> Close();
  asio::awaitable<void> Panic(std::exception_ptr fault);
  void LogPanic(std::exception_ptr fault);

  asio::awaitable<void> Reply(int code, EnhancedCode ec, std::string_view text);
  // The reply a callback chose with an SMTPError, else code, ec and fallback.
  asio::awaitable<void> ReplyToError(const Error& err, int code, EnhancedCode ec, std::string_view fallback);
  asio::awaitable<bool> Write(const std::string& data);

  // Reads up to room more bytes into in_, or returns why it cannot.
  asio::awaitable<Error> Fill(std::size_t room);
  // Waits until the socket is ready or the deadline passes; false on time-out or close.
  asio::awaitable<Error> Wait(bool for_write, Clock::time_point deadline);
  asio::awaitable<Result<std::string>> ReadLine();
  // Decodes DATA content into out (null: discard) until the end marker; limit 0 = none.
  asio::awaitable<Error> ReadDot(DotState& state, std::string* out, std::size_t limit);
  // Reads n raw bytes (no line limit) into out (null: discard).
  asio::awaitable<Error> ReadRaw(std::uint64_t n, std::string* out);
  void Compact(bool release);

  Error ReadFailed(ReadFailure kind, std::string_view why) const;
  Error SocketError(const asio::error_code& ec) const;

  ServerContext& ctx_;
  ConnRegistry& registry_;
  asio::ip::tcp::socket socket_;
  const std::string remote_;
  const std::string local_;
  std::list<Conn*>::iterator registry_pos_;

  // Input not yet consumed: in_[pos_..].
  std::string in_;
  std::size_t pos_ = 0;
  std::size_t line_len_ = 0;  // bytes of the current line, counted from the line feed before it
  bool too_long_ = false;
  bool eof_ = false;

  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::time_point deadline_ = Clock::time_point::max();  // of the pending wait
  bool waiting_ = false;
  bool timed_out_ = false;
  bool closing_ = false;
  bool closed_ = false;

  std::string helo_;
  std::unique_ptr<Session> session_;
  int err_count_ = 0;
  std::optional<Transaction> txn_;
};

}  // namespace brimlet::smtp::server
