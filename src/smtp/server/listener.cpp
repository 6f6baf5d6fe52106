#include "smtp/server/listener.hpp"

#include <atomic>
#include <cerrno>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/url.hpp"
#include "smtp/server/conn.hpp"

namespace brimlet::smtp::server {

namespace {

using asio::awaitable;
using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kSweepPeriod{100};

std::string Lower(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string EndpointText(const tcp::endpoint& ep) {
  return url::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// Accept failures worth waiting out: resource shortages and peers that left early.
bool IsTemporary(const asio::error_code& ec) {
  if (ec.category() != asio::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED:
    case ECONNRESET: case EINTR: case EAGAIN: case ETIMEDOUT: case EPROTO:
      return true;
    default:
      return false;
  }
}

// A duration in whole milliseconds as "5ms" or "1s".
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  if (d.count() > 1000) return fmt::format("{}s", static_cast<double>(d.count()) / 1000.0);
  return fmt::format("{}ms", d.count());
}

}  // namespace

struct Server::Impl {
  Impl(Backend& backend, Options opts) : backend(backend), options(std::move(opts)) {}
  ~Impl() { pool.Shutdown(); }

  awaitable<void> AcceptLoop();
  awaitable<void> Sweep();
  void Stop();

  Backend& backend;
  Options options;
  ConnRegistry registry;
  WorkerPool pool;
  ServerContext ctx{backend, options, pool, registry};
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer sweep_timer{io};
  bool stopping = false;  // network thread only
  Error serve_error;
  std::string addr;
};

Server::Server(Backend& backend, Options options) : impl_(std::make_unique<Impl>(backend, std::move(options))) {}
Server::~Server() = default;

Error Server::ListenAndServe() {
  if (Error err = Listen()) return err;
  return Serve();
}

Error Server::Listen() {
  Impl& s = *impl_;
  const std::string& addr = s.options.addr;
  auto fail = [&](std::string_view step, const asio::error_code& ec) {
    return Error::New(fmt::format("listen tcp {}: {}: {}", addr, step, Lower(ec.message())));
  };
  auto hp = url::SplitHostPort(addr);
  if (!hp) return Error::New(fmt::format("listen tcp {}: {}", addr, hp.error().text()));
  const std::string port = hp->port.empty() ? "0" : hp->port;
  if (port.find_first_not_of("0123456789") == std::string::npos && (port.size() > 5 || std::stoi(port) > 65535))
    return Error::New(fmt::format("listen tcp {}: address {}: invalid port", addr, port));

  asio::error_code ec;
  tcp::resolver resolver(s.io);
  auto results = resolver.resolve(hp->host, port, tcp::resolver::passive, ec);
  if (ec) return fail("lookup", ec);
  std::optional<tcp::endpoint> chosen;
  if (hp->host.empty()) {
    // All interfaces: one IPv6 socket that also takes IPv4, else IPv4 alone.
    for (const auto& r : results)
      if (r.endpoint().address().is_v6()) chosen = r.endpoint();
  }
  if (!chosen) {
    for (const auto& r : results)
      if (!chosen || (r.endpoint().address().is_v4() && !chosen->address().is_v4())) chosen = r.endpoint();
  }
  if (!chosen) return Error::New(fmt::format("listen tcp {}: no suitable address found", addr));

  auto try_open = [&](const tcp::endpoint& ep) -> Error {
    asio::error_code e;
    s.acceptor.open(ep.protocol(), e);
    if (e) return fail("socket", e);
    s.acceptor.set_option(tcp::acceptor::reuse_address(true), e);
    if (ep.address().is_v6() && ep.address().is_unspecified()) s.acceptor.set_option(asio::ip::v6_only(false), e);
    s.acceptor.bind(ep, e);
    if (e) {
      s.acceptor.close();
      return fail("bind", e);
    }
    s.acceptor.listen(tcp::acceptor::max_listen_connections, e);
    if (e) {
      s.acceptor.close();
      return fail("listen", e);
    }
    return {};
  };
  Error err = try_open(*chosen);
  if (err && hp->host.empty() && chosen->address().is_v6()) err = try_open(tcp::endpoint(tcp::v4(), chosen->port()));
  if (err) return err;
  s.addr = EndpointText(s.acceptor.local_endpoint(ec));
  return {};
}

Error Server::Serve() {
  Impl& s = *impl_;
  asio::co_spawn(s.io, s.AcceptLoop(), asio::detached);
  asio::co_spawn(s.io, s.Sweep(), asio::detached);
  s.io.run();
  return s.serve_error;
}

std::string Server::Addr() const { return impl_->addr; }

void Server::Close() {
  Impl* s = impl_.get();
  asio::post(s->io, [s] { s->Stop(); });
}

void Server::Impl::Stop() {
  if (stopping) return;
  stopping = true;
  asio::error_code ignored;
  acceptor.close(ignored);
  sweep_timer.cancel();
  std::lock_guard lock(registry.mutex);
  for (Conn* c : registry.conns) c->Abort();
}

awaitable<void> Server::Impl::AcceptLoop() {
  std::chrono::milliseconds delay{0};
  asio::steady_timer backoff(io);
  while (!stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (stopping) break;
    if (ec) {
      if (IsTemporary(ec)) {
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
        ctx.LogError(fmt::format("accept error: accept tcp {}: accept4: {}; retrying in {}", addr,
                                 Lower(ec.message()), DurationText(delay)));
        backoff.expires_after(delay);
        (void)co_await backoff.async_wait(kTuple);
        continue;
      }
      serve_error = Error::New(fmt::format("accept tcp {}: accept4: {}", addr, Lower(ec.message())));
      io.stop();
      break;
    }
    asio::error_code rec, lec;
    auto remote = socket.remote_endpoint(rec);
    auto local = socket.local_endpoint(lec);
    if (rec || lec) continue;  // the client left already
    try {
      auto conn = std::make_shared<Conn>(ctx, std::move(socket), EndpointText(remote), EndpointText(local));
      asio::co_spawn(io, Conn::Run(std::move(conn)), asio::detached);
    } catch (const std::exception& e) {
      ctx.LogError(fmt::format("error handling {}: {}", EndpointText(remote), e.what()));
    }
  }
}

awaitable<void> Server::Impl::Sweep() {
  while (!stopping) {
    sweep_timer.expires_after(kSweepPeriod);
    (void)co_await sweep_timer.async_wait(kTuple);
    if (stopping) break;
    const auto now = Conn::Clock::now();
    std::lock_guard lock(registry.mutex);
    for (Conn* c : registry.conns) c->CheckDeadline(now);
  }
}

}  // namespace brimlet::smtp::server
