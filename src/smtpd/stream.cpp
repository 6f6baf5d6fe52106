#include "smtpd/stream.hpp"
#include "base/async.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace brimlet::smtp::server {

namespace {

using asio::awaitable;
constexpr std::size_t kLineRoom = 512;          // read size while waiting for a command
constexpr std::size_t kContentRoom = 16 * 1024;  // read size for message content

bool IsEndOfInput(const Error& err) {
  const auto* re = err.As<ReadError>();
  return re && re->kind == ReadFailure::kEndOfInput;
}

}  // namespace

Stream::Stream(asio::ip::tcp::socket socket, std::string remote, std::string local, StreamLimits limits)
    : socket_(std::move(socket)),
      remote_(std::move(remote)),
      local_(std::move(local)),
      limits_(limits),
      meter_(limits.max_line) {
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

void Stream::CheckDeadline(Clock::time_point now) {
  if (waiting_ && now >= deadline_) {
    timed_out_ = true;
    asio::error_code ignored;
    socket_.cancel(ignored);
  }
}

void Stream::Abort() {
  ending_ = true;
  asio::error_code ignored;
  socket_.cancel(ignored);
}

void Stream::Close() {
  if (closed_) return;
  closed_ = ending_ = true;
  tls_.Shutdown();
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void Stream::Release() {
  if (pos_ == in_.size()) {
    std::string().swap(in_);
    pos_ = 0;
  } else if (in_.capacity() > 2 * kLineRoom && in_.size() - pos_ <= in_.capacity() / 4) {
    // Room taken for message content goes; the unread bytes stay.
    std::string(in_, pos_).swap(in_);
    pos_ = 0;
  } else {
    Compact();
  }
}

void Stream::Grow(std::size_t room) {
  // Zeroing room that a read is about to fill costs more than the read: most reads are short.
  in_.resize_and_overwrite(in_.size() + room, [](char*, std::size_t n) { return n; });
}

void Stream::Compact() {
  if (pos_ == in_.size()) in_.clear();
  else if (pos_ > 0) in_.erase(0, pos_);
  pos_ = 0;
}

awaitable<bool> Stream::Write(std::string_view data) {
  if (closed_) co_return false;
  const auto deadline = Clock::now() + limits_.write_timeout;
  std::size_t off = 0;
  while (off < data.size()) {
    const IoResult r = WriteSome(data.data() + off, data.size() - off);
    off += r.n;
    if (r.status == IoResult::kDone || r.status == IoResult::kRetry) continue;
    if (r.status == IoResult::kWantRead || r.status == IoResult::kWantWrite) {
      if ((co_await Wait(r.status == IoResult::kWantWrite, deadline)).ok()) continue;
    }
    // A client that cannot take a reply gets no further ones.
    ending_ = true;
    co_return false;
  }
  co_return true;
}

void Stream::Arm(Clock::time_point deadline) {
  deadline_ = deadline;
  timed_out_ = false;
  waiting_ = true;
}

Error Stream::Woken(const asio::error_code& ec) {
  waiting_ = false;
  if (timed_out_) return ReadFailed(ReadFailure::kTimeout, "i/o timeout");
  if (ending_) return ReadFailed(ReadFailure::kClosed, "use of closed network connection");
  if (ec) return SocketError(ec);
  return Error();
}

awaitable<Error> Stream::Wait(bool for_write, Clock::time_point deadline) {
  if (ending_) co_return ReadFailed(ReadFailure::kClosed, "use of closed network connection");
  if (Clock::now() >= deadline) co_return ReadFailed(ReadFailure::kTimeout, "i/o timeout");
  Arm(deadline);
  auto [ec] = co_await socket_.async_wait(
      for_write ? asio::ip::tcp::socket::wait_write : asio::ip::tcp::socket::wait_read, async::kTuple);
  co_return Woken(ec);
}

Error Stream::ReadFailed(ReadFailure kind, std::string_view why) const {
  return Error::Make<ReadError>(kind, fmt::format("read tcp {}->{}: {}", local_, remote_, why));
}

Error Stream::SocketError(const asio::error_code& ec) const {
  std::string why = ec.message();
  if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
  return ReadFailed(ReadFailure::kOther, why);
}

void Stream::ExpectTls() {
  // Nothing the client sent before the handshake counts.
  std::string().swap(in_);
  pos_ = 0;
  meter_ = LineMeter(limits_.max_line);
  tls_due_ = true;
}

awaitable<Error> Stream::StartTls(const TlsConfig& config) {
  tls_due_ = false;
  readable_ = false;
  // A client that left without a word needs no TLS state to be let go.
  char first;
  asio::error_code ec;
  socket_.receive(asio::buffer(&first, 1), asio::socket_base::message_peek, ec);
  if (ec == asio::error::eof) {
    eof_ = true;
    co_return Error::Make<ReadError>(ReadFailure::kEndOfInput, "EOF");
  }
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return SocketError(ec);
  auto session = TlsSession::Accept(config, socket_.native_handle());
  if (!session) co_return ReadFailed(ReadFailure::kOther, session.error().text());
  tls_ = std::move(*session);
  for (;;) {
    const IoResult r = tls_.Handshake();
    switch (r.status) {
      case IoResult::kDone:
        co_return Error();
      case IoResult::kRetry:
        break;
      case IoResult::kWantRead:
      case IoResult::kWantWrite:
        if (Error err = co_await Wait(r.status == IoResult::kWantWrite, read_deadline_); !err.ok()) co_return err;
        break;
      case IoResult::kEnd:
        eof_ = true;
        co_return Error::Make<ReadError>(ReadFailure::kEndOfInput, "EOF");
      case IoResult::kFailed:
        co_return IoFailed(r);
    }
  }
}

IoResult Stream::ReadSome(char* data, std::size_t size) {
  if (tls_) return tls_.Read(data, size);
  asio::error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(data, size), ec);
  if (n > 0) return {n};
  if (ec == asio::error::eof) return {0, IoResult::kEnd};
  if (ec == asio::error::would_block || ec == asio::error::try_again) return {0, IoResult::kWantRead};
  if (ec == asio::error::interrupted) return {0, IoResult::kRetry};
  return {0, IoResult::kFailed, ec};
}

IoResult Stream::WriteSome(const char* data, std::size_t size) {
  if (tls_) return tls_.Write(data, size);
  asio::error_code ec;
  const std::size_t n = socket_.write_some(asio::buffer(data, size), ec);
  if (!ec) return {n};
  if (ec == asio::error::would_block || ec == asio::error::try_again) return {n, IoResult::kWantWrite};
  if (ec == asio::error::interrupted) return {n, IoResult::kRetry};
  return {n, IoResult::kFailed, ec};
}

Error Stream::IoFailed(const IoResult& r) const {
  return r.ec ? SocketError(r.ec) : ReadFailed(ReadFailure::kOther, r.why);
}

bool Stream::Settle(const asio::error_code& ec, std::size_t n) {
  if (timed_out_ || ending_ || ec == asio::error::operation_aborted) return false;
  waiting_ = false;
  if (ec && ec != asio::error::eof) read_error_ = ec;
  else if (n == 0) eof_ = true;
  return true;
}

Error Stream::TookHead(const asio::error_code& ec, std::size_t n) {
  if (!Settle(ec, n)) return Woken(ec);
  if (n > 0) {
    Compact();
    in_.append(head_.data(), n);
  }
  return Error();
}

Error Stream::Received(const asio::error_code& ec, std::size_t n) {
  if (!Settle(ec, n)) return Woken(ec);
  if (read_error_) return SocketError(read_error_);
  if (eof_) return Error::Make<ReadError>(ReadFailure::kEndOfInput, "EOF");
  return Error();
}

awaitable<Error> Stream::Receive(std::size_t room) {
  if (ending_) co_return ReadFailed(ReadFailure::kClosed, "use of closed network connection");
  if (Clock::now() >= read_deadline_) co_return ReadFailed(ReadFailure::kTimeout, "i/o timeout");
  Arm(read_deadline_);
  const std::size_t old = in_.size();
  Grow(room);
  // Asio reads at once when input may be there, else waits for it.
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in_.data() + old, room), async::kTuple);
  in_.resize(old + n);
  co_return Received(ec, n);
}

awaitable<Error> Stream::Fill(std::size_t room) {
  if (eof_) co_return Error::Make<ReadError>(ReadFailure::kEndOfInput, "EOF");
  if (read_error_) co_return SocketError(read_error_);
  Compact();
  if (!tls_) co_return co_await Receive(room);
  // With no buffer yet, wait for input before taking one: idle connections stay small.
  bool ready = std::exchange(readable_, false) || in_.capacity() >= in_.size() + room || tls_.Pending();
  bool for_write = false;  // TLS may need to send before it can read
  for (;;) {
    if (!ready) {
      if (Error err = co_await Wait(for_write, read_deadline_); !err.ok()) co_return err;
    } else {
      if (ending_) co_return ReadFailed(ReadFailure::kClosed, "use of closed network connection");
      if (Clock::now() >= read_deadline_) co_return ReadFailed(ReadFailure::kTimeout, "i/o timeout");
    }
    // Reads go straight into spare room at the end of in_.
    const std::size_t old = in_.size();
    Grow(room);
    const IoResult r = ReadSome(in_.data() + old, room);
    in_.resize(old + r.n);
    switch (r.status) {
      case IoResult::kDone:
        co_return Error();
      case IoResult::kEnd:
        eof_ = true;
        co_return Error::Make<ReadError>(ReadFailure::kEndOfInput, "EOF");
      case IoResult::kFailed:
        co_return IoFailed(r);
      case IoResult::kRetry:
      case IoResult::kWantRead:
      case IoResult::kWantWrite:
        ready = r.status == IoResult::kRetry;
        for_write = r.status == IoResult::kWantWrite;
        break;
    }
  }
}

awaitable<Error> Stream::FillContent(std::size_t room) {
  read_deadline_ = std::min(Clock::now() + limits_.read_timeout, content_until_);
  Error err = co_await Fill(room);
  if (!err.ok() && IsEndOfInput(err)) co_return Error::Make<ReadError>(ReadFailure::kUnexpectedEnd, "unexpected EOF");
  co_return err;
}

awaitable<Result<std::string>> Stream::ReadLine() {
  if (too_long_) co_return Fail(ErrTooLongLine());
  std::size_t scan = pos_;
  for (;;) {
    const std::string_view avail = std::string_view(in_).substr(scan);
    const std::size_t room = meter_.Room(avail);
    const std::size_t nl = avail.substr(0, room).find('\n');
    if (nl != std::string_view::npos) {
      meter_.Take(avail.substr(0, nl + 1));
      std::string line = in_.substr(pos_, scan + nl + 1 - pos_);
      pos_ = scan + nl + 1;
      co_return line;
    }
    if (room < avail.size()) {
      too_long_ = true;
      co_return Fail(ErrTooLongLine());
    }
    meter_.Take(avail);
    const std::size_t consumed = in_.size() - pos_;
    Error err = co_await Fill(kLineRoom);
    scan = pos_ + consumed;  // Fill moves the unread bytes to the front
    if (!err.ok()) {
      if (IsEndOfInput(err) && consumed > 0) {
        std::string line = in_.substr(pos_);
        pos_ = in_.size();
        co_return line;
      }
      co_return Fail(err);
    }
  }
}

awaitable<Error> Stream::ReadDot(DotDecoder& decoder, std::string* out) {
  while (!decoder.ended()) {
    if (too_long_) co_return ErrTooLongLine();
    if (pos_ == in_.size()) {
      if (Error err = co_await FillContent(kContentRoom); !err.ok()) co_return err;
      continue;
    }
    const std::string_view avail = std::string_view(in_).substr(pos_);
    const std::size_t room = meter_.Room(avail);
    const auto step = decoder.Feed(avail.substr(0, room), out);
    meter_.Take(avail.substr(0, step.consumed));
    pos_ += step.consumed;
    if (step.status == DotDecoder::Status::kTooLarge) co_return ErrDataTooLarge();
    if (step.status == DotDecoder::Status::kMore && step.consumed < avail.size()) {
      too_long_ = true;
      co_return ErrTooLongLine();
    }
  }
  co_return Error();
}

awaitable<Error> Stream::ReadExact(std::uint64_t n, std::string* out) {
  while (n > 0) {
    if (pos_ == in_.size()) {
      if (Error err = co_await FillContent(static_cast<std::size_t>(std::min<std::uint64_t>(n, kContentRoom))); !err.ok())
        co_return err;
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
