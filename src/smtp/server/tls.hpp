#pragma once
// TLS for the listener: the server's certificate and key, reloadable while serving,
// and one connection's TLS state, driven over a non-blocking socket by the
// stream's readiness waits. Private to the listener.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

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
