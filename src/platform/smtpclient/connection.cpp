// The transport under the SMTP client: blocking calls over Asio with one
// deadline per step, plain TCP or TLS (implicit or after STARTTLS).

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/smtpclient/smtpclient.hpp"

namespace brimlet::smtpclient {

namespace {

// Caps the read buffer, so a line with no line end within this many bytes fails instead of growing
// memory.
constexpr std::size_t kMaxLine = 64 * 1024;

using tcp = asio::ip::tcp;

// Names the end of the stream "EOF" in place of Asio's message, as in "read: EOF".
std::string reason(const asio::error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  return ec.message();
}

}  // namespace

// Owns its own io_context, which runs only inside run(), so each public call blocks the calling
// thread until its one operation finishes.
struct Connection::Impl {
  asio::io_context io;
  tcp::socket sock{io};
  std::unique_ptr<asio::ssl::context> ctx;
  // Set once a handshake begins. From then on sock is moved-from, and every read and write goes
  // through tls.
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls;
  // With this maximum size, async_read_until fails with not_found when the buffer fills before a
  // newline arrives.
  asio::streambuf in{kMaxLine};
  Timeouts timeouts;
  bool closed = false;

  // The TCP socket that carries the connection: the TLS stream's lower layer once it exists, else
  // sock.
  tcp::socket& socket() { return tls ? tls->next_layer() : sock; }

  // Marks the connection closed so that every later run() refuses at once. Errors from closing are
  // ignored.
  void close() {
    asio::error_code ignored;
    socket().close(ignored);
    closed = true;
  }

  // Runs one asynchronous operation to completion or until the time limit, when the
  // connection is dropped (a half-done step leaves the dialogue out of step).
  template <class Start>
  Error run(std::string_view what, std::chrono::milliseconds limit, Start&& start) {
    if (closed) return Error::New(std::string(what) + ": use of closed connection");
    asio::error_code result;
    bool done = false;
    // A previous run_for or run left the context stopped, so it must be restarted before it can
    // run again.
    io.restart();
    start([&](const asio::error_code& ec, auto&&...) {
      result = ec;
      done = true;
    });
    io.run_for(limit);
    if (!done) {
      // Closing cancels the pending operation. run() then drains its handler, which fires with
      // operation_aborted while result and done are still alive on this stack.
      close();
      io.restart();
      io.run();
      return Error::New(std::string(what) + ": i/o timeout");
    }
    if (result) {
      close();
      // not_found is what async_read_until reports when the buffer reached kMaxLine without a
      // newline.
      if (result == asio::error::not_found) return Error::New(std::string(what) + ": line too long");
      return Error::New(std::string(what) + ": " + reason(result));
    }
    return {};
  }

  Error connect(std::string_view host, std::uint16_t port) {
    tcp::resolver resolver(io);
    tcp::resolver::results_type endpoints;
    // One deadline covers both the lookup and the connect, and the connect gets what the lookup
    // left, at least 1 ms. For example, a 30 s limit and a 4 s lookup leave about 26 s.
    const auto deadline = std::chrono::steady_clock::now() + timeouts.connect;
    Error err = run("dial tcp", timeouts.connect, [&](auto handler) {
      resolver.async_resolve(std::string(host), std::to_string(port),
                             [&, handler](const asio::error_code& ec, tcp::resolver::results_type r) mutable {
                               endpoints = std::move(r);
                               handler(ec);
                             });
    });
    if (err) return err;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // async_connect tries each resolved endpoint in turn until one connects.
    return run("dial tcp", std::max(left, std::chrono::milliseconds(1)),
               [&](auto handler) { asio::async_connect(sock, endpoints, handler); });
  }

  Error handshake(std::string_view serverName, std::chrono::milliseconds limit) {
    // Without a name there is nothing to check the certificate against, so the handshake is
    // refused.
    if (serverName.empty()) return Error::New("tls: no server name to verify");
    try {
      ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      asio::error_code ec;
      // Reads SSL_CERT_FILE and SSL_CERT_DIR when set, else the system store.
      ctx->set_default_verify_paths(ec);
      if (ec) return Error::New("tls: loading the trust store: " + ec.message());
      ctx->set_verify_mode(asio::ssl::verify_peer);
      // The plain socket moves into the TLS stream, and sock is not used after this.
      tls = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(sock), *ctx);
    } catch (const std::exception& e) {
      return Error::New(std::string("tls: ") + e.what());
    }
    SSL* ssl = tls->native_handle();
    const std::string name(serverName);
    asio::error_code addrErr;
    // A name that parses as an IP address is checked against the certificate's IP entries. Any
    // other name is sent as SNI and checked as a host name.
    asio::ip::make_address(name, addrErr);
    if (!addrErr) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, name.c_str());
      SSL_set1_host(ssl, name.c_str());
    }
    Error err = run("tls handshake", limit,
                    [&](auto handler) { tls->async_handshake(asio::ssl::stream_base::client, handler); });
    if (err) {
      // When verification of the certificate caused the failure, that reason is reported instead
      // of the generic handshake error.
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        return Error::New(std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify));
      }
    }
    return err;
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

bool Connection::IsTLS() const { return impl_->tls != nullptr; }
const Timeouts& Connection::timeouts() const { return impl_->timeouts; }
// async_read_until may read past the newline, so this can be nonzero between lines.
std::size_t Connection::Buffered() const { return impl_->in.size(); }
void Connection::Close() { impl_->close(); }

// async_write completes only when every byte is written or an error occurs.
Error Connection::WriteAll(std::string_view data, std::chrono::milliseconds limit) {
  auto& d = *impl_;
  return d.run("write", limit, [&](auto handler) {
    if (d.tls) {
      asio::async_write(*d.tls, asio::buffer(data), handler);
    } else {
      asio::async_write(d.sock, asio::buffer(data), handler);
    }
  });
}

Result<std::string> Connection::ReadLine(std::chrono::milliseconds limit) {
  auto& d = *impl_;
  std::size_t n = 0;
  Error err = d.run("read", limit, [&](auto handler) {
    auto done = [&, handler](const asio::error_code& ec, std::size_t got) mutable {
      n = got;
      handler(ec);
    };
    if (d.tls) {
      asio::async_read_until(*d.tls, d.in, '\n', done);
    } else {
      asio::async_read_until(d.sock, d.in, '\n', done);
    }
  });
  if (err) return Fail(err);
  // n counts bytes through the newline. Anything after it stays in the buffer for the next call.
  std::string line(asio::buffers_begin(d.in.data()), asio::buffers_begin(d.in.data()) + n);
  d.in.consume(n);
  // Drops the "\n" that n includes, then any "\r" before it, so both CR LF and bare LF endings are
  // accepted.
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Error Connection::UpgradeTLS(std::string_view serverName, std::chrono::milliseconds limit) {
  // A second handshake over an already encrypted stream is refused.
  if (impl_->tls) return Error::New("tls: connection is already encrypted");
  return impl_->handshake(serverName, limit);
}

Result<Connection> Dial(std::string_view host, std::uint16_t port, const Timeouts& timeouts) {
  try {
    auto impl = std::make_unique<Connection::Impl>();
    impl->timeouts = timeouts;
    if (Error err = impl->connect(host, port)) return Fail(err);
    return Connection(std::move(impl));
  } catch (const std::exception& e) {
    // Making the io_context or the socket can throw, and this turns the exception into an error.
    return Fail(std::string("dial tcp: ") + e.what());
  }
}

Result<Connection> DialTLS(std::string_view host, std::uint16_t port, std::string_view serverName,
                           const Timeouts& timeouts) {
  auto conn = Dial(host, port, timeouts);
  if (!conn) return conn;
  // The implicit-TLS handshake shares the connect time limit.
  if (Error err = conn->UpgradeTLS(serverName, timeouts.connect)) return Fail(err);
  return conn;
}

}  // namespace brimlet::smtpclient
