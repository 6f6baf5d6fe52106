/*
 * Runs the SMTP listener: it resolves and binds one listening socket, then spreads accepted
 * connections round-robin over a fixed set of workers, each with its own single-threaded event
 * loop. Worker 0's loop runs on the thread that calls Serve and also hosts the acceptor and the
 * accept loop; every other worker runs on a thread of its own. Each worker's sweep coroutine
 * checks connection deadlines every 100 ms and ends the loop once a drain has emptied it. Close
 * and Drain post their work to each worker, so connection lists are only ever touched on their own
 * worker's thread.
 */
#include "smtp/server/listener.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <optional>
#include <thread>
#include <vector>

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

#include "metrics/metrics.hpp"
#include "platform/url.hpp"
#include "smtp/server/conn.hpp"
#include "smtp/server/duration.hpp"

namespace brimlet::smtp::server {

namespace {

using asio::awaitable;
using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kSweepPeriod{100};

// Lowers only the first character, so "Connection refused" becomes "connection refused" while the
// rest of the message stays as it is.
std::string Lower(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string EndpointText(const tcp::endpoint& ep) {
  return url::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// Accept failures worth waiting out: resource shortages and peers that left early.
bool IsTemporary(const asio::error_code& ec) {
  // Only errno values from the system category count; any other category is treated as a permanent
  // failure that ends accepting.
  if (ec.category() != asio::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED:
    case ECONNRESET: case EINTR: case EAGAIN: case ETIMEDOUT: case EPROTO:
      return true;
    default:
      return false;
  }
}

}  // namespace

// One event loop and the connections it serves; run by exactly one thread.
struct Server::Worker {
  Worker(Backend& backend, const Options& options) : ctx{backend, options, conns} {}

  ServerContext ctx;
  asio::io_context io{1};
  std::list<Conn> conns;  // touched on this worker's thread only; closed before the loop goes
  asio::steady_timer sweep_timer{io};
  asio::steady_timer drain_timer{io};
  bool stopping = false;  // this worker's thread only
  std::thread thread;
};

struct Server::Impl {
  Impl(Backend& backend, Options opts) : options(std::move(opts)) {
    // hardware_concurrency may return 0, so the max below still guarantees at least one worker.
    std::size_t n = options.threads > 0 ? options.threads : std::thread::hardware_concurrency();
    for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i)
      workers.push_back(std::make_unique<Worker>(backend, options));
    // The acceptor is tied to worker 0's loop, which is why only worker 0 closes it in Stop and
    // StartDrain.
    acceptor.emplace(workers[0]->io);
  }

  awaitable<void> AcceptLoop();
  awaitable<void> Sweep(Worker& w);
  void Stop(Worker& w);
  void StartDrain(Worker& w, std::chrono::nanoseconds limit);
  void StopAll() {
    for (auto& w : workers) w->io.stop();
  }

  Options options;
  std::vector<std::unique_ptr<Worker>> workers;
  std::optional<tcp::acceptor> acceptor;  // on the first worker
  Error serve_error;
  std::string addr;
  std::atomic<bool> accepting{false};
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> dropped{0};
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
  // An empty port becomes "0", letting the system pick one; Addr then reports the port that was
  // actually bound.
  const std::string port = hp->port.empty() ? "0" : hp->port;
  // Only all-digit ports are range-checked here: "70000" and "123456" are refused, while a service
  // name is left to the resolver.
  if (port.find_first_not_of("0123456789") == std::string::npos && (port.size() > 5 || std::stoi(port) > 65535))
    return Error::New(fmt::format("listen tcp {}: address {}: invalid port", addr, port));

  asio::error_code ec;
  tcp::resolver resolver(s.workers[0]->io);
  auto results = resolver.resolve(hp->host, port, tcp::resolver::passive, ec);
  if (ec) return fail("lookup", ec);
  std::optional<tcp::endpoint> chosen;
  // For an empty host the loop keeps the last IPv6 result, so one dual-stack socket can serve both
  // families.
  if (hp->host.empty()) {
    // All interfaces: one IPv6 socket that also takes IPv4, else IPv4 alone.
    for (const auto& r : results)
      if (r.endpoint().address().is_v6()) chosen = r.endpoint();
  }
  // Otherwise this takes the first IPv4 result, or the first result if none is IPv4.
  if (!chosen) {
    for (const auto& r : results)
      if (!chosen || (r.endpoint().address().is_v4() && !chosen->address().is_v4())) chosen = r.endpoint();
  }
  if (!chosen) return Error::New(fmt::format("listen tcp {}: no suitable address found", addr));

  auto try_open = [&](const tcp::endpoint& ep) -> Error {
    asio::error_code e;
    s.acceptor->open(ep.protocol(), e);
    if (e) return fail("socket", e);
    // Errors from these two set_option calls are not checked, because bind overwrites e right
    // after.
    s.acceptor->set_option(tcp::acceptor::reuse_address(true), e);
    if (ep.address().is_v6() && ep.address().is_unspecified()) s.acceptor->set_option(asio::ip::v6_only(false), e);
    s.acceptor->bind(ep, e);
    if (e) {
      s.acceptor->close();
      return fail("bind", e);
    }
    s.acceptor->listen(tcp::acceptor::max_listen_connections, e);
    if (e) {
      s.acceptor->close();
      return fail("listen", e);
    }
    return {};
  };
  Error err = try_open(*chosen);
  // If the dual-stack socket cannot be opened, this retries on the IPv4 wildcard with the same
  // port.
  if (err && hp->host.empty() && chosen->address().is_v6()) err = try_open(tcp::endpoint(tcp::v4(), chosen->port()));
  if (err) return err;
  s.addr = EndpointText(s.acceptor->local_endpoint(ec));
  s.accepting = true;
  return {};
}

Error Server::Serve() {
  Impl& s = *impl_;
  // Sweeps and the accept loop are spawned before any loop runs, so each coroutine starts on its
  // own worker's thread.
  for (auto& w : s.workers) asio::co_spawn(w->io, s.Sweep(*w), asio::detached);
  asio::co_spawn(s.workers[0]->io, s.AcceptLoop(), asio::detached);
  for (std::size_t i = 1; i < s.workers.size(); ++i) {
    Worker* w = s.workers[i].get();
    w->thread = std::thread([w] { w->io.run(); });
  }
  // Blocks the caller until worker 0's loop ends, then joins the other threads, so Serve returns
  // only after every loop has stopped.
  s.workers[0]->io.run();
  for (std::size_t i = 1; i < s.workers.size(); ++i) s.workers[i]->thread.join();
  // Empty unless the accept loop hit a non-temporary error.
  return s.serve_error;
}

std::string Server::Addr() const { return impl_->addr; }

void Server::Close() {
  Impl* s = impl_.get();
  // accepting turns false at once, but the real stop runs later on each worker's own thread
  // through the posted task.
  s->accepting = false;
  for (auto& w : s->workers) asio::post(w->io, [s, w = w.get()] { s->Stop(*w); });
}

void Server::Drain(std::chrono::nanoseconds limit) {
  Impl* s = impl_.get();
  // Only the first Drain call acts; later calls are ignored, even when they pass a different
  // limit.
  if (s->draining.exchange(true)) return;
  s->accepting = false;
  for (auto& w : s->workers) asio::post(w->io, [s, w = w.get(), limit] { s->StartDrain(*w, limit); });
}

bool Server::Accepting() const { return impl_->accepting; }
std::size_t Server::Dropped() const { return impl_->dropped; }

void Server::Impl::Stop(Worker& w) {
  // Stop can be reached from Close, from the sweep and from a drain, so the flag makes repeat
  // calls do nothing.
  if (w.stopping) return;
  w.stopping = true;
  asio::error_code ignored;
  // Closing the acceptor makes a pending async_accept complete with an error, and that error ends
  // AcceptLoop.
  if (&w == workers[0].get()) acceptor->close(ignored);
  w.sweep_timer.cancel();
  w.drain_timer.cancel();
  for (Conn& c : w.conns) c.Abort();
}

// The sweep ends the loop once its last connection is gone; the timer, if that takes too long.
void Server::Impl::StartDrain(Worker& w, std::chrono::nanoseconds limit) {
  // A worker that is already stopping has no connections left to drain.
  if (w.stopping) return;
  w.ctx.draining = true;
  asio::error_code ignored;
  if (&w == workers[0].get()) acceptor->close(ignored);
  for (Conn& c : w.conns) c.Drain();
  w.drain_timer.expires_after(limit);
  w.drain_timer.async_wait([this, &w](asio::error_code ec) {
    // A non-empty ec means Stop cancelled the timer after the drain finished in time, so nothing
    // is counted as dropped.
    if (ec) return;
    // Connections still open when the limit expires are counted as dropped; stopping the loop
    // abandons them.
    dropped += w.conns.size();
    w.io.stop();
  });
}

namespace {

// Takes an accepted connection on its worker's thread.
void StartConn(ServerContext& ctx, tcp::socket socket) {
  asio::error_code rec, lec;
  auto remote = socket.remote_endpoint(rec);
  auto local = socket.local_endpoint(lec);
  // A client that disconnected before its endpoints could be read is dropped without logging.
  if (rec || lec) return;  // the client left already
  try {
    ctx.conns.emplace_back(ctx, std::move(socket), EndpointText(remote), EndpointText(local));
  } catch (const std::exception& e) {
    ctx.LogError(fmt::format("error handling {}: {}", EndpointText(remote), e.what()));
    return;
  }
  if (ctx.options.metrics) ctx.options.metrics->ConnectionOpened();
  // The connection receives its own list position, which keeps its place in the list that Stop and
  // Sweep walk.
  ctx.conns.back().Start(std::prev(ctx.conns.end()));
}

}  // namespace

awaitable<void> Server::Impl::AcceptLoop() {
  Worker& self = *workers[0];
  std::chrono::milliseconds delay{0};
  asio::steady_timer backoff(self.io);
  std::size_t next = 0;
  while (!self.stopping) {
    // Each connection goes to the next worker in turn and stays there.
    Worker& target = *workers[next];
    // The socket is accepted onto the target worker's loop, so it belongs to that worker from the
    // start.
    auto [ec, socket] = co_await acceptor->async_accept(target.io, kTuple);
    // Once stopping or draining begins, a socket accepted meanwhile is discarded rather than
    // served.
    if (self.stopping || self.ctx.draining) break;
    if (ec) {
      if (IsTemporary(ec)) {
        // The back-off doubles from 5 ms: 5, 10, 20, …, 640 ms, then stays at 1000 ms.
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
        self.ctx.LogError(fmt::format("accept error: accept tcp {}: accept4: {}; retrying in {}", addr,
                                      Lower(ec.message()), FormatDuration(delay)));
        backoff.expires_after(delay);
        (void)co_await backoff.async_wait(kTuple);
        continue;
      }
      serve_error = Error::New(fmt::format("accept tcp {}: accept4: {}", addr, Lower(ec.message())));
      accepting = false;
      StopAll();
      break;
    }
    // The worker index advances only after a successful accept, so a failed attempt retries the
    // same worker.
    next = (next + 1) % workers.size();
    asio::post(target.io, [&ctx = target.ctx, socket = std::move(socket)]() mutable {
      StartConn(ctx, std::move(socket));
    });
  }
}

awaitable<void> Server::Impl::Sweep(Worker& w) {
  while (!w.stopping) {
    w.sweep_timer.expires_after(kSweepPeriod);
    (void)co_await w.sweep_timer.async_wait(kTuple);
    if (w.stopping) break;
    // A drained worker whose last connection has closed stops itself here rather than waiting for
    // the drain timer.
    if (w.ctx.draining && w.conns.empty()) {
      Stop(w);
      // Pooled service connections may still hold the loop; nothing is left to serve.
      w.io.stop();
      break;
    }
    const auto now = Conn::Clock::now();
    for (Conn& c : w.conns) c.CheckDeadline(now);
  }
}

}  // namespace brimlet::smtp::server
