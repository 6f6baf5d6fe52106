#pragma once
// Reading and writing one client connection under deadlines: command lines
// under the line limit, DATA content, counted bytes, and replies, in plain text
// or, once started, through TLS. Private to the listener; used from the
// connection's own thread only.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// GCC 12 misreads the coroutine frame allocator of asio's awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "smtpd/dotstuff.hpp"
#include "smtpd/smtp_error.hpp"
#include "smtpd/tls.hpp"

namespace brimlet::smtp::server {

struct StreamLimits {
  std::chrono::milliseconds read_timeout;
  std::chrono::milliseconds write_timeout;
  std::size_t max_line;  // 0: none
};

class Stream {
 public:
  using Clock = std::chrono::steady_clock;

  Stream(asio::ip::tcp::socket socket, std::string remote, std::string local, StreamLimits limits);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  const std::string& remote() const { return remote_; }
  asio::any_io_executor executor() { return socket_.get_executor(); }
  // Whether unread input is at hand, here or inside TLS.
  bool buffered() const { return pos_ < in_.size() || tls_.Pending(); }
  bool tls() const { return static_cast<bool>(tls_); }
  // Whether the next thing to read is the client's side of a TLS handshake.
  bool tls_due() const { return tls_due_; }

  // Starts the read deadline that holds for the next command line.
  void StartReadDeadline() { read_deadline_ = Clock::now() + limits_.read_timeout; }
  // Message content that follows may arrive until until; each read of it waits at most the
  // read time-out, so a slow but steady sender is not cut off.
  void StartContent(Clock::time_point until) { content_until_ = until; }
  // Drops the input buffer when everything in it was read, else the room beyond what is unread
  // when it is large.
  void Release();

  // Calls done once input arrives (no error) or the read deadline passes, the stream
  // is aborted or the socket fails (why). Holds nothing but the wait meanwhile.
  template <class Done>
  void WaitReadable(Done done) {
    // An abort that came while no wait was pending would never be seen.
    if (ending_) return done(ReadFailed(ReadFailure::kClosed, "use of closed network connection"));
    // Once the end of input or a failure was read there is nothing to wait for: a plain
    // socket would not signal it again. The next read gives it.
    if (eof_ || read_error_) return done(Error());
    Arm(read_deadline_);
    if (tls_ || tls_due_) {
      socket_.async_wait(asio::ip::tcp::socket::wait_read, [this, done = std::move(done)](asio::error_code ec) mutable {
        Error err = Woken(ec);
        readable_ = err.ok();
        done(std::move(err));
      });
      return;
    }
    // A plain connection waits by reading into head_, which spares the loop a re-arm of
    // the socket for every command.
    socket_.async_read_some(asio::buffer(head_), [this, done = std::move(done)](asio::error_code ec, std::size_t n) mutable {
      done(TookHead(ec, n));
    });
  }

  // One line with its line end; a last line without one at end of input counts too.
  asio::awaitable<Result<std::string>> ReadLine();
  // DATA content through decoder into out (null: discard) until its end marker.
  asio::awaitable<Error> ReadDot(DotDecoder& decoder, std::string* out);
  // Exactly n bytes, with no line limit, into out (null: discard).
  asio::awaitable<Error> ReadExact(std::uint64_t n, std::string* out);
  // Writes all of data under the write deadline; false (and the stream ends) when it cannot.
  asio::awaitable<bool> Write(std::string_view data);
  // Drops unread input: what comes next is a TLS handshake, which the wait for input
  // waits for without reading.
  void ExpectTls();
  // Runs the TLS handshake under the read deadline; later reads and writes go through TLS.
  asio::awaitable<Error> StartTls(const TlsConfig& config);

  // Whether the connection is to end: no further command is read.
  bool ending() const { return ending_; }
  void End() { ending_ = true; }
  bool closed() const { return closed_; }
  // Fails a pending read or write whose deadline has passed.
  void CheckDeadline(Clock::time_point now);
  // Ends the connection at its next read or write.
  void Abort();
  void Close();

 private:
  // Marks a wait pending until deadline for the deadline sweep.
  void Arm(Clock::time_point deadline);
  // Why a wait ended, if not for readiness.
  Error Woken(const asio::error_code& ec);
  IoResult ReadSome(char* data, std::size_t size);
  IoResult WriteSome(const char* data, std::size_t size);
  // Reads up to room more bytes into in_, or returns why it cannot.
  asio::awaitable<Error> Fill(std::size_t room);
  // Waits until the socket is ready or the deadline passes.
  asio::awaitable<Error> Wait(bool for_write, Clock::time_point deadline);
  // Reads up to room more bytes of a plain connection into in_, waiting for them if need be.
  asio::awaitable<Error> Receive(std::size_t room);
  // Records what a read that waited found: its end in eof_, a failure in read_error_.
  // False when the wait was cut short (deadline, abort); Woken then says why.
  bool Settle(const asio::error_code& ec, std::size_t n);
  // What a read that waited found: input, its end, or why it failed.
  Error Received(const asio::error_code& ec, std::size_t n);
  // Keeps what the wait between commands read; a failure of the socket is for the next read.
  Error TookHead(const asio::error_code& ec, std::size_t n);
  // Fill for content: the end of input inside a message is unexpected.
  asio::awaitable<Error> FillContent(std::size_t room);
  // Adds room bytes to the end of in_, left unset, for a read to fill.
  void Grow(std::size_t room);
  void Compact();

  Error ReadFailed(ReadFailure kind, std::string_view why) const;
  Error SocketError(const asio::error_code& ec) const;
  Error IoFailed(const IoResult& r) const;

  asio::ip::tcp::socket socket_;
  TlsSession tls_;  // empty while the connection is plain
  bool tls_due_ = false;  // a handshake comes next; no TLS state is made before its first bytes
  const std::string remote_;
  const std::string local_;
  const StreamLimits limits_;

  // Input not yet consumed: in_[pos_..].
  std::string in_;
  std::size_t pos_ = 0;
  LineMeter meter_;
  bool too_long_ = false;
  bool eof_ = false;
  bool readable_ = false;  // a wait just saw input arrive
  // A plain socket's failure; every later read gives it, as the socket will not signal it again.
  asio::error_code read_error_;
  std::array<char, 64> head_{};  // the wait between commands reads here: most commands fit

  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::time_point content_until_ = Clock::time_point::max();  // of the message being read
  Clock::time_point deadline_ = Clock::time_point::max();  // of the pending wait
  bool waiting_ = false;
  bool timed_out_ = false;
  bool ending_ = false;
  bool closed_ = false;
};

}  // namespace brimlet::smtp::server
