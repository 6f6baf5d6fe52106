#include "smtpd/listener.hpp"
#include "base/async.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <list>
#include <fcntl.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>
#include <optional>
#include <tuple>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "metrics/metrics.hpp"
#include "lib/accept.hpp"
#include "lib/url.hpp"
#include "smtpd/busy.hpp"
#include "smtpd/conn.hpp"
#include "base/duration.hpp"
#include "smtpd/refusals.hpp"
#include "smtpd/tls.hpp"

namespace brimlet::smtp::server {

namespace {

using asio::awaitable;
using asio::ip::tcp;
constexpr std::chrono::milliseconds kSweepPeriod{100};
// A new connection goes to the first loop busy less than this share (in thousandths) of
// its time: a loop that always has work blocks less often, and each block costs a wake-up.
constexpr unsigned kRoom = 750;
constexpr std::chrono::milliseconds kAcceptSample{10};
constexpr std::size_t kBatch = 64;  // accepted sockets handed to a loop at once, at most
constexpr std::string_view kRefusal = "554 5.7.1 Access denied: your address is not allowed\r\n";
// How far a loop's load (an idle connection 1, a busy one 2) must have fallen from its
// peak, to half of it or less, before the heap's free pages go back to the system.
constexpr std::size_t kTrimDrop = 128;
constexpr std::size_t kReservedStates = 1024;  // descriptor states made together per loop

// With outcome lines on, a refused client's line is one of them.
std::function<void(const std::string&)> RefusedLine(bool outcomes) {
  if (!outcomes) return nullptr;
  return [](const std::string& who) {
    log::MessageFacts facts;
    facts.client = who;
    facts.code = 554;
    facts.reason = "address not allowed";
    log::Outcome("message refused", facts);
  };
}

std::string EndpointText(const tcp::endpoint& ep) {
  return url::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// Asio keeps the state of every descriptor a loop has seen in a pool it never frees. Made
// here side by side, the states later connections reuse do not end up spread among their
// other allocations, each pinning a heap page after a burst is over.
// Skipped where descriptors are scarce, so that it can never take one a client needs.
void ReserveDescriptorStates(asio::io_context& io, std::size_t n) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 8 * n) return;
  const int source = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (source < 0) return;
  std::vector<asio::posix::stream_descriptor> made;
  made.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int fd = ::fcntl(source, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    asio::error_code ec;
    made.emplace_back(io).assign(fd, ec);
    if (ec) {
      ::close(fd);
      break;
    }
  }
  ::close(source);
}

}  // namespace

// One event loop and the connections it serves; run by exactly one thread.
struct Server::Worker {
  Worker(Backend& backend, const Options& options, HandshakeLimit* handshakes)
      : ctx{backend, options, conns, false, handshakes} {
    ReserveDescriptorStates(io, kReservedStates);
  }

  ServerContext ctx;
  asio::io_context io{1};
  std::list<Conn> conns;  // touched on this worker's thread only; closed before the loop goes
  asio::steady_timer sweep_timer{io};
  asio::steady_timer drain_timer{io};
  bool stopping = false;  // this worker's thread only
  std::optional<BusyMeter> meter;  // made on this worker's thread
  std::atomic<unsigned> busy{0};   // the meter's last figure, read by the acceptor
  std::size_t peak_load = 0;       // since memory was last handed back; this worker's thread only
  std::thread thread;

  void Measure(BusyMeter::Clock::duration min_gap) {
    if (!meter) meter.emplace();
    busy.store(meter->Sample(BusyMeter::Clock::now(), min_gap), std::memory_order_relaxed);
  }
  // Once a burst of connections or of messages in hand is over, what it left free in the
  // heap goes back to the system.
  void Settle(std::size_t load) {
    peak_load = std::max(peak_load, load);
    if (peak_load - load < kTrimDrop || load > peak_load / 2) return;
    ::malloc_trim(0);
    peak_load = load;
  }
};

struct Server::Impl {
  // A listening socket and how its connections begin.
  struct Port {
    explicit Port(asio::io_context& io, std::string want, bool tls) : acceptor(io), want(std::move(want)), implicit_tls(tls) {}
    tcp::acceptor acceptor;
    const std::string want;  // as configured
    const bool implicit_tls;
    std::string addr;  // as bound
  };

  Impl(Backend& backend, Options opts)
      : options(std::move(opts)),
        handshakes(options.max_handshakes),
        refusals([](std::string_view line) { log::Warn(line); }, RefusedLine(options.log_messages)) {
    std::size_t n = options.threads > 0 ? options.threads : std::thread::hardware_concurrency();
    for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i)
      workers.push_back(std::make_unique<Worker>(backend, options, &handshakes));
    ports.push_back(std::make_unique<Port>(workers[0]->io, options.addr, false));
    if (!options.tls_addr.empty()) ports.push_back(std::make_unique<Port>(workers[0]->io, options.tls_addr, true));
  }

  Error Open(Port& port);
  awaitable<void> AcceptLoop(Port& port);
  // Whether the client may stay; one outside the allowed networks is refused here.
  template <class Socket>
  bool Admit(Socket& socket, const Port& port);
  awaitable<void> ReloadOnHangup();
  // The index of the worker a new connection goes to.
  std::size_t Place();
  awaitable<void> Sweep(Worker& w);
  void Stop(Worker& w);
  void StartDrain(Worker& w, std::chrono::nanoseconds limit);
  void StopAll() {
    for (auto& w : workers) w->io.stop();
  }

  Options options;
  HandshakeLimit handshakes;
  RefusalLog refusals;  // the first worker's thread only
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::unique_ptr<Port>> ports;  // on the first worker
  std::optional<asio::signal_set> hangup;
  Error serve_error;
  std::atomic<bool> accepting{false};
  accept::DescriptorGate descriptors;
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> dropped{0};
};

Server::Server(Backend& backend, Options options) : impl_(std::make_unique<Impl>(backend, std::move(options))) {}
Server::~Server() = default;

Error Server::ListenAndServe() {
  if (Error err = Listen(); !err.ok()) return err;
  return Serve();
}

Error Server::Listen() {
  for (auto& port : impl_->ports)
    if (Error err = impl_->Open(*port); !err.ok()) return err;
  impl_->accepting = true;
  return {};
}

Error Server::Impl::Open(Port& port) {
  if (Error err = accept::Listen(port.acceptor, port.want); !err.ok()) return err;
  asio::error_code ec;
  port.addr = EndpointText(port.acceptor.local_endpoint(ec));
  return {};
}

Error Server::Serve() {
  Impl& s = *impl_;
  for (auto& w : s.workers) asio::co_spawn(w->io, s.Sweep(*w), asio::detached);
  for (auto& port : s.ports) asio::co_spawn(s.workers[0]->io, s.AcceptLoop(*port), asio::detached);
  if (s.options.tls || s.options.on_hangup) {
    s.hangup.emplace(s.workers[0]->io, SIGHUP);
    asio::co_spawn(s.workers[0]->io, s.ReloadOnHangup(), asio::detached);
  }
  for (std::size_t i = 1; i < s.workers.size(); ++i) {
    Worker* w = s.workers[i].get();
    w->thread = std::thread([w] { w->io.run(); });
  }
  s.workers[0]->io.run();
  for (std::size_t i = 1; i < s.workers.size(); ++i) s.workers[i]->thread.join();
  return s.serve_error;
}

std::string Server::Addr() const { return impl_->ports[0]->addr; }
std::string Server::TlsAddr() const { return impl_->ports.size() > 1 ? impl_->ports[1]->addr : std::string(); }

void Server::Close() {
  Impl* s = impl_.get();
  s->accepting = false;
  for (auto& w : s->workers) asio::post(w->io, [s, w = w.get()] { s->Stop(*w); });
}

void Server::Drain(std::chrono::nanoseconds limit) {
  Impl* s = impl_.get();
  if (s->draining.exchange(true)) return;
  s->accepting = false;
  for (auto& w : s->workers) asio::post(w->io, [s, w = w.get(), limit] { s->StartDrain(*w, limit); });
}

bool Server::Accepting() const { return impl_->accepting; }
accept::DescriptorGate& Server::Descriptors() { return impl_->descriptors; }
std::size_t Server::Dropped() const { return impl_->dropped; }

void Server::Impl::Stop(Worker& w) {
  if (w.stopping) return;
  w.stopping = true;
  asio::error_code ignored;
  if (&w == workers[0].get()) {
    for (auto& port : ports) port->acceptor.close(ignored);
    if (hangup) hangup->cancel(ignored);
  }
  w.sweep_timer.cancel();
  w.drain_timer.cancel();
  for (Conn& c : w.conns) c.Abort();
}

// The sweep ends the loop once its last connection is gone; the timer, if that takes too long.
void Server::Impl::StartDrain(Worker& w, std::chrono::nanoseconds limit) {
  if (w.stopping) return;
  w.ctx.draining = true;
  asio::error_code ignored;
  if (&w == workers[0].get()) {
    for (auto& port : ports) port->acceptor.close(ignored);
  }
  for (Conn& c : w.conns) c.Drain();
  w.drain_timer.expires_after(limit);
  w.drain_timer.async_wait([this, &w](asio::error_code ec) {
    if (ec) return;
    dropped += w.conns.size();
    w.io.stop();
  });
}

namespace {

// Takes an accepted connection on its worker's thread.
void StartConn(ServerContext& ctx, tcp::socket socket, bool implicit_tls) {
  asio::error_code rec, lec;
  auto remote = socket.remote_endpoint(rec);
  auto local = socket.local_endpoint(lec);
  if (rec || lec) return;  // the client left already
  try {
    ctx.conns.emplace_back(ctx, std::move(socket), EndpointText(remote), EndpointText(local),
                           access::IsLoopback(remote.address()), implicit_tls);
  } catch (const std::exception& e) {
    ctx.LogError(fmt::format("error handling {}: {}", EndpointText(remote), e.what()));
    return;
  }
  if (ctx.options.metrics) ctx.options.metrics->ConnectionOpened();
  ctx.conns.back().Start(std::prev(ctx.conns.end()));
}

}  // namespace

template <class Socket>
bool Server::Impl::Admit(Socket& socket, const Port& port) {
  if (!options.allow) return true;
  asio::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return false;  // the client left already
  if (options.allow->Contains(remote.address())) return true;
  if (!port.implicit_tls) {
    socket.non_blocking(true, ec);
    (void)socket.write_some(asio::buffer(kRefusal), ec);
  }
  socket.close(ec);
  refusals.Refused(remote.address().to_string(), RefusalLog::Clock::now());
  return false;
}

awaitable<void> Server::Impl::ReloadOnHangup() {
  for (;;) {
    auto [ec, signal] = co_await hangup->async_wait(async::kTuple);
    if (ec || workers[0]->stopping) break;
    if (options.tls) {
      if (Error err = options.tls->Reload(); !err.ok()) {
        log::Error("Cannot reload the TLS certificate: " + err.text());
      } else {
        log::Info("Reloaded the TLS certificate");
      }
    }
    if (options.on_hangup) options.on_hangup();
  }
}

awaitable<void> Server::Impl::AcceptLoop(Port& port) {
  Worker& self = *workers[0];
  const std::string& addr = port.addr;
  accept::Backoff backoff(self.io.get_executor());
  // A burst's sockets go to their loops in batches, so that their registrations, which
  // outlive them, lie together in the heap rather than pin its pages one by one.
  std::vector<std::vector<tcp::socket>> arrivals(workers.size());
  auto hand_over = [&] {
    for (std::size_t i = 0; i < workers.size(); ++i) {
      if (arrivals[i].empty()) continue;
      asio::post(workers[i]->io, [&ctx = workers[i]->ctx, sockets = std::exchange(arrivals[i], {}),
                                  tls = port.implicit_tls]() mutable {
        for (tcp::socket& s : sockets) StartConn(ctx, std::move(s), tls);
      });
    }
  };
  while (!self.stopping) {
    // The loop is chosen once a client is there, from how busy the loops are then.
    const std::size_t target = Place();
    asio::error_code ec;
    tcp::socket socket = [&] {
      auto shared = descriptors.Share();
      return port.acceptor.accept(workers[target]->io, ec);
    }();
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      hand_over();
      std::tie(ec) = co_await port.acceptor.async_wait(tcp::acceptor::wait_read, async::kTuple);
      if (!ec && !self.stopping && !self.ctx.draining) continue;
    }
    if (self.stopping || self.ctx.draining) break;
    if (ec) {
      hand_over();
      const bool waited = co_await backoff.After(ec, [&](std::chrono::milliseconds delay) {
        self.ctx.LogError(fmt::format("accept error: accept tcp {}: accept4: {}; retrying in {}", addr,
                                      accept::Reason(ec), FormatDuration(delay)));
      });
      if (waited) continue;
      serve_error = Error::New(fmt::format("accept tcp {}: accept4: {}", addr, accept::Reason(ec)));
      accepting = false;
      StopAll();
      break;
    }
    if (!Admit(socket, port)) continue;
    auto& batch = arrivals[target];
    if (batch.empty()) batch.reserve(kBatch);
    batch.push_back(std::move(socket));
    if (batch.size() == kBatch) hand_over();
  }
  hand_over();
}

// The first worker with room, else the least busy. A connection stays where it starts.
std::size_t Server::Impl::Place() {
  workers[0]->Measure(kAcceptSample);
  std::size_t least = 0;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    const unsigned busy = workers[i]->busy.load(std::memory_order_relaxed);
    if (busy < kRoom) return i;
    if (busy < workers[least]->busy.load(std::memory_order_relaxed)) least = i;
  }
  return least;
}

awaitable<void> Server::Impl::Sweep(Worker& w) {
  while (!w.stopping) {
    w.Measure(kSweepPeriod / 2);
    w.sweep_timer.expires_after(kSweepPeriod);
    (void)co_await w.sweep_timer.async_wait(async::kTuple);
    if (w.stopping) break;
    if (w.ctx.draining && w.conns.empty()) {
      Stop(w);
      // Pooled service connections may still hold the loop; nothing is left to serve.
      w.io.stop();
      break;
    }
    const auto now = Conn::Clock::now();
    std::size_t load = 0;
    for (Conn& c : w.conns) {
      c.CheckDeadline(now);
      load += c.idle() ? 1 : 2;
    }
    w.Settle(load);
    if (&w == workers[0].get()) refusals.Tick(now);
  }
}

}  // namespace brimlet::smtp::server
