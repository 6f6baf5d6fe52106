// The transport under the SMTP client: plain TCP or TLS (implicit or after STARTTLS)
// on the caller's executor, each step raced against its deadline and the caller's
// cancellation.

#include <algorithm>
#include <tuple>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "lib/smtpclient/smtpclient.hpp"
#include "base/async.hpp"

namespace brimlet::smtpclient {

namespace {

// Capacity of the input buffer. A reply line that reaches this size without an LF makes
// async_read_until fail with not_found, which step reports as "line too long".
constexpr std::size_t kMaxLine = 64 * 1024;

using tcp = asio::ip::tcp;
constexpr auto kDeferred = asio::experimental::deferred;

// Gives short texts for the two codes callers meet most; every other code uses the system message.
std::string reason(const asio::error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  if (ec == asio::error::operation_aborted) return "operation was canceled";
  return ec.message();
}

Error stepError(std::string_view what, std::string_view why) {
  return Error::New(std::string(what) + ": " + std::string(why));
}

// Whether the caller was cancelled: an operation started after that would never hear of it.
asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// getaddrinfo cannot be interrupted: on a deadline or a cancellation the caller stops
// waiting and the lookup finishes on its own, owning what it writes to.
asio::awaitable<Result<tcp::resolver::results_type>> lookup(const std::string& host, std::uint16_t port,
                                                           Clock::time_point deadline) {
  // Shared by the coroutine and the resolve handler through a shared_ptr, so the handler can still
  // write here after the coroutine has returned.
  struct Pending {
    explicit Pending(const asio::any_io_executor& ex) : resolver(ex), wake(ex) {}
    tcp::resolver resolver;
    asio::steady_timer wake;
    asio::error_code ec;
    tcp::resolver::results_type results;
    bool done = false;
  };
  if (co_await cancelled()) co_return Fail(stepError("dial tcp", reason(asio::error::operation_aborted)));
  auto pending = std::make_shared<Pending>(co_await asio::this_coro::executor);
  // The timer doubles as the wake-up: it fires at the deadline, or the handler cancels it as soon
  // as the lookup ends.
  pending->wake.expires_at(deadline);
  pending->resolver.async_resolve(host, std::to_string(port),
                                  [pending](const asio::error_code& ec, tcp::resolver::results_type results) {
                                    pending->ec = ec;
                                    pending->results = std::move(results);
                                    pending->done = true;
                                    pending->wake.cancel();
                                  });
  // waited is operation_aborted both when the handler woke the timer and when the caller was
  // cancelled; done tells the two apart.
  auto [waited] = co_await pending->wake.async_wait(async::kTuple);
  if (pending->done) {
    if (pending->ec) co_return Fail(stepError("dial tcp", reason(pending->ec)));
    co_return std::move(pending->results);
  }
  // A zero code means the timer ran to the deadline, reported as "i/o timeout"; a non-zero one
  // comes from the caller's cancellation.
  co_return Fail(stepError("dial tcp", waited ? reason(waited) : "i/o timeout"));
}

}  // namespace

// Before TLS the stream is sock. Afterwards sock has been moved into tls, and socket() reaches it
// through next_layer. The buffer in holds bytes read but not yet returned as lines.
struct Connection::Impl {
  explicit Impl(const asio::any_io_executor& ex, Timeouts t) : sock(ex), timeouts(t) {}

  tcp::socket sock;
  std::unique_ptr<asio::ssl::context> ctx;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls;
  asio::streambuf in{kMaxLine};
  Timeouts timeouts;
  bool closed = false;

  tcp::socket& socket() { return tls ? tls->next_layer() : sock; }

  // Setting closed makes every later step fail at once with "use of closed connection" instead of
  // touching the socket.
  void close() {
    asio::error_code ignored;
    socket().close(ignored);
    closed = true;
  }

  // Runs op (a deferred operation completing with an error code first) until it ends,
  // the deadline passes or the caller is cancelled. Any failure drops the connection:
  // a half-done step leaves the dialogue out of step.
  template <class Op>
  asio::awaitable<Error> step(std::string_view what, Clock::time_point deadline, Op op) {
    if (closed) co_return stepError(what, "use of closed connection");
    if (co_await cancelled()) {
      close();
      co_return stepError(what, reason(asio::error::operation_aborted));
    }
    auto run = [](Op op) -> asio::awaitable<asio::error_code> {
      auto result = co_await std::move(op)(async::kTuple);
      co_return std::get<0>(result);
    };
    // ended holds the operation's error code when it finished in time, and is empty when the
    // deadline or the caller's cancellation won the race.
    const auto ended = co_await async::Within(run(std::move(op)), deadline - Clock::now());
    if (ended && !*ended) co_return Error{};
    close();
    // The race also ends when the caller is cancelled, which is no time-out.
    if (!ended) {
      const bool byCaller = co_await cancelled();
      co_return stepError(what, byCaller ? reason(asio::error::operation_aborted) : "i/o timeout");
    }
    // not_found is how async_read_until reports a full buffer with no LF, i.e. a line of kMaxLine
    // bytes or more.
    if (*ended == asio::error::not_found) co_return stepError(what, "line too long");
    co_return stepError(what, reason(*ended));
  }

  asio::awaitable<Error> connect(const std::string& host, std::uint16_t port) {
    // One deadline covers both the lookup and the TCP connect, so a slow lookup shortens the time
    // left to connect.
    const auto deadline = Clock::now() + timeouts.connect;
    auto endpoints = co_await lookup(host, port, deadline);
    if (!endpoints) {
      close();
      co_return endpoints.error();
    }
    // async_connect tries the resolved endpoints in turn until one accepts.
    co_return co_await step("dial tcp", deadline, asio::async_connect(sock, *endpoints, kDeferred));
  }

  asio::awaitable<Error> handshake(std::string_view serverName, Clock::time_point deadline) {
    // Without a name there is nothing to check the certificate against, so no handshake is
    // attempted.
    if (serverName.empty()) co_return Error::New("tls: no server name to verify");
    try {
      ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      asio::error_code ec;
      // Reads SSL_CERT_FILE and SSL_CERT_DIR when set, else the system store.
      ctx->set_default_verify_paths(ec);
      if (ec) co_return Error::New("tls: loading the trust store: " + ec.message());
      ctx->set_verify_mode(asio::ssl::verify_peer);
      // sock is moved into the TLS stream; from here on socket() and every read and write go
      // through tls.
      tls = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(sock), *ctx);
    } catch (const std::exception& e) {
      co_return Error::New(std::string("tls: ") + e.what());
    }
    SSL* ssl = tls->native_handle();
    const std::string name(serverName);
    asio::error_code addrErr;
    asio::ip::make_address(name, addrErr);
    // An IP literal is checked against the certificate's IP addresses; a host name is sent as SNI
    // and checked against its DNS names.
    if (!addrErr) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, name.c_str());
      SSL_set1_host(ssl, name.c_str());
    }
    Error err =
        co_await step("tls handshake", deadline, tls->async_handshake(asio::ssl::stream_base::client, kDeferred));
    if (!err.ok()) {
      // A failed verification is reported with OpenSSL's reason instead of the handshake's generic
      // error.
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        co_return Error::New(std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify));
      }
    }
    co_return err;
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

bool Connection::IsTLS() const { return impl_->tls != nullptr; }
const Timeouts& Connection::timeouts() const { return impl_->timeouts; }
std::size_t Connection::buffered() const { return impl_->in.size(); }
void Connection::Close() { impl_->close(); }

asio::awaitable<Error> Connection::writeAll(std::string_view data, Clock::time_point deadline) {
  auto& d = *impl_;
  if (d.tls) co_return co_await d.step("write", deadline, asio::async_write(*d.tls, asio::buffer(data), kDeferred));
  co_return co_await d.step("write", deadline, asio::async_write(d.sock, asio::buffer(data), kDeferred));
}

asio::awaitable<Result<std::string>> Connection::readLine(Clock::time_point deadline) {
  auto& d = *impl_;
  if (d.tls) {
    // async_read_until completes at once when in already holds an LF, so lines left over from an
    // earlier read are returned without reading again.
    if (Error err = co_await d.step("read", deadline, asio::async_read_until(*d.tls, d.in, '\n', kDeferred)); !err.ok()) {
      co_return Fail(err);
    }
  } else if (Error err = co_await d.step("read", deadline, asio::async_read_until(d.sock, d.in, '\n', kDeferred)); !err.ok()) {
    co_return Fail(err);
  }
  auto begin = asio::buffers_begin(d.in.data());
  // The buffer may hold several lines, and only the part before the first LF is taken: from
  // "250-A\r\n250 B\r\n" it returns "250-A" and leaves "250 B\r\n" for the next call.
  auto end = std::find(begin, asio::buffers_end(d.in.data()), '\n');
  std::string line(begin, end);
  // The extra byte removes the LF itself; a CR before it is then dropped from the copy.
  d.in.consume(line.size() + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  co_return line;
}

asio::awaitable<Error> Connection::upgradeTLS(std::string_view serverName, Clock::time_point deadline) {
  // A second upgrade is refused rather than nesting TLS inside TLS.
  if (impl_->tls) co_return Error::New("tls: connection is already encrypted");
  co_return co_await impl_->handshake(serverName, deadline);
}

namespace {

asio::awaitable<Result<std::unique_ptr<Connection::Impl>>> dial(std::string host, std::uint16_t port,
                                                               Timeouts timeouts) {
  // The Impl is built on the caller's executor, so its socket and timers run there.
  auto impl = std::make_unique<Connection::Impl>(co_await asio::this_coro::executor, timeouts);
  if (Error err = co_await impl->connect(host, port); !err.ok()) co_return Fail(err);
  co_return std::move(impl);
}

asio::awaitable<Result<Connection>> dialPlain(std::string host, std::uint16_t port, Timeouts timeouts) {
  auto impl = co_await dial(std::move(host), port, timeouts);
  if (!impl) co_return Fail(impl.error());
  co_return Connection(std::move(*impl));
}

asio::awaitable<Result<Connection>> dialTLS(std::string host, std::uint16_t port, std::string serverName,
                                            Timeouts timeouts) {
  auto impl = co_await dial(std::move(host), port, timeouts);
  if (!impl) co_return Fail(impl.error());
  // The handshake gets a fresh connect timeout after the TCP connect, so dialling TLS may take up
  // to twice timeouts.connect.
  if (Error err = co_await (*impl)->handshake(serverName, Clock::now() + timeouts.connect); !err.ok()) co_return Fail(err);
  co_return Connection(std::move(*impl));
}

}  // namespace

asio::awaitable<Result<Connection>> Dial(std::string host, std::uint16_t port, Timeouts timeouts) {
  return ErrorsOnCancel(dialPlain(std::move(host), port, timeouts));
}

asio::awaitable<Result<Connection>> DialTLS(std::string host, std::uint16_t port, std::string serverName,
                                            Timeouts timeouts) {
  return ErrorsOnCancel(dialTLS(std::move(host), port, std::move(serverName), timeouts));
}

}  // namespace brimlet::smtpclient
