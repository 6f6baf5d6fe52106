/*
 * Builds OpenSSL server contexts from a certificate and key file and drives one server-side
 * session per connection over its socket descriptor. Load and Reload build a fresh context with
 * NewContext and swap it in under the mutex, so Current hands each new session the pair in force
 * when it starts. Accept attaches a BIO that reads with recv and sends with MSG_NOSIGNAL.
 * Handshake, Read and Write clear errno and the error queue first, then Outcome turns OpenSSL's
 * result into an IoResult the stream can wait on. HandshakeLimit counts handshakes in flight with
 * one atomic counter.
 */
#include "smtpd/tls.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/immortal.hpp"

namespace brimlet::smtp::server {

namespace {

// OpenSSL's reason for the oldest queued error, and an empty queue after.
std::string TakeReason(std::string_view fallback) {
  // Takes the oldest queued code, then empties the rest of the queue so a later call does not
  // report a stale reason; with no code, or a code without a reason string, the fallback is
  // returned.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  return reason ? reason : std::string(fallback);
}

// The socket BIO of OpenSSL writes with write(2), which raises SIGPIPE on a
// closed peer; this one sends with MSG_NOSIGNAL.
int SockFd(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

int SockWrite(BIO* b, const char* data, int size) {
  // Retry flags are cleared on each call; only EAGAIN or EWOULDBLOCK sets the write-retry flag,
  // which OpenSSL reports as SSL_ERROR_WANT_WRITE, while other failures return -1 with errno left
  // for Outcome to read.
  BIO_clear_retry_flags(b);
  ssize_t n;
  do n = ::send(SockFd(b), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int SockRead(BIO* b, char* data, int size) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do n = ::recv(SockFd(b), data, static_cast<std::size_t>(size), 0);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  // A zero-byte recv is the peer's end of stream; the flag lets the BIO_CTRL_EOF query in SockCtrl
  // report it.
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

long SockCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    // Flush succeeds at once because this BIO buffers nothing; every other control command answers
    // 0.
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    default: return 0;
  }
}

struct SockMethod {
  SockMethod() : method(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brimlet socket")) {
    BIO_meth_set_write(method, SockWrite);
    BIO_meth_set_read(method, SockRead);
    BIO_meth_set_ctrl(method, SockCtrl);
  }
  BIO_METHOD* method;
};

BIO* NewSocketBio(int fd) {
  // One method table, built on first use and shared by every socket BIO.
  static Immortal<SockMethod> kind;
  BIO* b = BIO_new(kind.get().method);
  if (!b) return nullptr;
  // The descriptor is kept in the BIO's data pointer and read back by SockFd on each read and
  // write.
  BIO_set_data(b, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  BIO_set_init(b, 1);
  return b;
}

Result<std::shared_ptr<ssl_ctx_st>> NewContext(const std::string& cert, const std::string& key) {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return Fail("TLS context: " + TakeReason("out of memory"));
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Buffers are dropped between records: an idle connection keeps none.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  // A key with a pass phrase fails instead of prompting on the terminal.
  SSL_CTX_set_default_passwd_cb(c, [](char*, int, int, void*) { return 0; });
  if (SSL_CTX_use_certificate_chain_file(c, cert.c_str()) != 1)
    return Fail("TLS certificate " + cert + ": " + TakeReason("unreadable"));
  if (SSL_CTX_use_PrivateKey_file(c, key.c_str(), SSL_FILETYPE_PEM) != 1)
    return Fail("TLS key " + key + ": " + TakeReason("unreadable"));
  // Catches a key that loads but does not belong to the certificate.
  if (SSL_CTX_check_private_key(c) != 1) return Fail("TLS key " + key + ": " + TakeReason("does not match the certificate"));
  return ctx;
}

}  // namespace

Result<std::shared_ptr<TlsConfig>> TlsConfig::Load(std::string cert_file, std::string key_file) {
  std::shared_ptr<TlsConfig> config(new TlsConfig(std::move(cert_file), std::move(key_file)));
  // The first load has to succeed, so a TlsConfig is never handed out without a context.
  if (Error err = config->Reload(); !err.ok()) return Fail(err);
  return config;
}

Error TlsConfig::Reload() {
  auto ctx = NewContext(cert_, key_);
  // On failure ctx_ is left as it was, so new handshakes keep using the previous pair.
  if (!ctx) return ctx.error();
  std::lock_guard lock(mutex_);
  ctx_ = std::move(*ctx);
  return {};
}

std::shared_ptr<ssl_ctx_st> TlsConfig::Current() const {
  std::lock_guard lock(mutex_);
  return ctx_;
}

HandshakeLimit::Place HandshakeLimit::Enter() {
  std::size_t n = active_.load(std::memory_order_relaxed);
  do {
    // compare_exchange_weak reloads n when it fails, so the bound is checked again against the
    // latest count; with most_ of 2 and two places held, Enter returns an empty Place. Each
    // granted Place gives its slot back in its destructor.
    if (n >= most_) return Place();
  } while (!active_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return Place(this);
}

void TlsSession::Free::operator()(ssl_st* ssl) const { SSL_free(ssl); }

Result<TlsSession> TlsSession::Accept(const TlsConfig& config, int fd) {
  ERR_clear_error();
  TlsSession s;
  s.ssl_.reset(SSL_new(config.Current().get()));  // the session holds its own reference to the context
  // When SSL_new failed no BIO is made; when the BIO fails, ssl_ frees the session as s goes. One
  // BIO given as both sides passes to the session, which frees it with itself.
  BIO* bio = s.ssl_ ? NewSocketBio(fd) : nullptr;
  if (!bio) return Fail("tls: " + TakeReason("out of memory"));
  SSL_set_bio(s.ssl_.get(), bio, bio);
  SSL_set_accept_state(s.ssl_.get());
  return s;
}

IoResult TlsSession::Outcome(int ret) {
  // Handshake returns 1 on success, so a finished handshake shows as kDone with n of 1.
  if (ret > 0) return IoResult(static_cast<std::size_t>(ret));
  const int err = SSL_get_error(ssl_.get(), ret);
  switch (err) {
    case SSL_ERROR_WANT_READ: return {0, IoResult::kWantRead};
    case SSL_ERROR_WANT_WRITE: return {0, IoResult::kWantWrite};
    case SSL_ERROR_ZERO_RETURN: return {0, IoResult::kEnd};
    default: break;
  }
  // Every other outcome is fatal, and broken_ keeps Shutdown from sending a closing alert.
  broken_ = true;
  if (err == SSL_ERROR_SYSCALL && errno != 0) {
    ERR_clear_error();
    return {0, IoResult::kFailed, std::error_code(errno, std::system_category())};
  }
  // A syscall error with errno still 0, which each caller clears first, is reported as the peer's
  // end rather than as a failure.
  if (err == SSL_ERROR_SYSCALL) return {0, IoResult::kEnd};
  return {0, IoResult::kFailed, {}, "tls: " + TakeReason("protocol error")};
}

IoResult TlsSession::Handshake() {
  ERR_clear_error();
  errno = 0;
  return Outcome(SSL_do_handshake(ssl_.get()));
}

IoResult TlsSession::Read(char* data, std::size_t size) {
  ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  const int ret = SSL_read_ex(ssl_.get(), data, size, &n);
  return ret == 1 ? IoResult(n) : Outcome(ret);
}

IoResult TlsSession::Write(const char* data, std::size_t size) {
  ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  const int ret = SSL_write_ex(ssl_.get(), data, size, &n);
  return ret == 1 ? IoResult(n) : Outcome(ret);
}

bool TlsSession::Pending() const { return ssl_ && SSL_has_pending(ssl_.get()) == 1; }

void TlsSession::Shutdown() {
  // Nothing is sent for a plain connection, after a fatal error, or before the handshake has
  // finished; the single SSL_shutdown call sends the alert without waiting for the peer's, and
  // whatever it queues is discarded.
  if (!ssl_ || broken_ || !SSL_is_init_finished(ssl_.get())) return;
  ERR_clear_error();
  (void)SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

}  // namespace brimlet::smtp::server
