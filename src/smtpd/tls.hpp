#pragma once
// TLS for the listener: the server's certificate and key, reloadable while serving,
// and one connection's TLS state, driven over a non-blocking socket by the
// stream's readiness waits. Private to the listener.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "base/error.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace brimlet::smtp::server {

class TlsConfig {
 public:
  // Loads a PEM certificate chain and its key; errors name the file and the reason.
  static Result<std::shared_ptr<TlsConfig>> Load(std::string cert_file, std::string key_file);

  // Reads both files again; new handshakes use the new pair, and on failure the pair in use stays.
  Error Reload();
  // The context for a new handshake.
  std::shared_ptr<ssl_ctx_st> Current() const;

 private:
  TlsConfig(std::string cert_file, std::string key_file) : cert_(std::move(cert_file)), key_(std::move(key_file)) {}

  const std::string cert_;
  const std::string key_;
  mutable std::mutex mutex_;
  std::shared_ptr<ssl_ctx_st> ctx_;
};

// How many handshakes may be under way at once across a server's loops: each holds some
// tens of KB of TLS state until it is done. Safe from any thread.
class HandshakeLimit {
 public:
  // A place for one handshake, given back when it goes; empty (false) when none was free.
  class Place {
   public:
    Place() = default;
    explicit Place(HandshakeLimit* limit) : limit_(limit) {}
    Place(Place&& o) noexcept : limit_(std::exchange(o.limit_, nullptr)) {}
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (limit_) limit_->active_.fetch_sub(1, std::memory_order_relaxed);
    }
    explicit operator bool() const { return limit_ != nullptr; }

   private:
    HandshakeLimit* limit_ = nullptr;
  };

  explicit HandshakeLimit(std::size_t most) : most_(most) {}
  Place Enter();

 private:
  const std::size_t most_;
  std::atomic<std::size_t> active_{0};
};

// The outcome of one step of TLS (or plain) I/O.
struct IoResult {
  enum Status {
    kDone,       // n bytes moved
    kWantRead,   // wait until the socket is readable, then repeat
    kWantWrite,  // wait until the socket is writable, then repeat
    kRetry,      // interrupted: repeat at once
    kEnd,        // the peer ended its side
    kFailed,     // ec, or else why, says why
  };
  IoResult(std::size_t n = 0, Status status = kDone, std::error_code ec = {}, std::string why = {})
      : n(n), status(status), ec(ec), why(std::move(why)) {}
  std::size_t n;
  Status status;
  std::error_code ec;
  std::string why;
};

// A server-side TLS session over a socket; empty (false) for a plain connection.
class TlsSession {
 public:
  TlsSession() = default;
  static Result<TlsSession> Accept(const TlsConfig& config, int fd);

  explicit operator bool() const { return ssl_ != nullptr; }
  IoResult Handshake();
  IoResult Read(char* data, std::size_t size);
  IoResult Write(const char* data, std::size_t size);
  // Whether the session holds received bytes not yet read.
  bool Pending() const;
  // Sends the closing alert when the session is still sound; never waits.
  void Shutdown();

 private:
  struct Free {
    void operator()(ssl_st* ssl) const;
  };
  // Maps the result of an OpenSSL call.
  IoResult Outcome(int ret);

  std::unique_ptr<ssl_st, Free> ssl_;
  bool broken_ = false;  // a fatal error was seen: no closing alert
};

}  // namespace brimlet::smtp::server
