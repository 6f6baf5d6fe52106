/*
 * Counts the relay's events, in atomics or in maps under one mutex, and renders them as Prometheus
 * exposition text. It also runs a small HTTP responder for /metrics and /healthz. Serve waits
 * until the acceptor is readable and then accepts synchronously on the non-blocking acceptor. When
 * an accept fails for want of a descriptor, it closes the Reserve's spare descriptor and accepts
 * again. Respond answers through Answer, then hands that connection's descriptor back to the
 * Reserve, so the spare exists again without opening a new file while descriptors are scarce.
 */
#include "metrics/metrics.hpp"
#include "base/async.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <tuple>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "lib/accept.hpp"

namespace brimlet::metrics {

void Registry::Reply(int code) {
  std::lock_guard lock(mu_);
  // Replies are keyed by their numeric code, and Render writes them in ascending code order.
  ++replies_[code];
}

// These three share Count and differ only in which map they bump.
void Registry::ChunkSent(std::string_view scheme) { Count(chunks_, scheme); }
void Registry::Waited(std::string_view scheme) { Count(waits_, scheme); }
void Registry::Throttled(std::string_view scheme) { Count(throttled_, scheme); }

// The map's transparent comparator lets find take the string_view directly, so only the first
// sighting of a scheme builds a std::string key; a new entry starts at 0 and is incremented at
// once to 1.
void Registry::Count(std::map<std::string, std::uint64_t, std::less<>>& counts, std::string_view scheme) {
  std::lock_guard lock(mu_);
  auto it = counts.find(scheme);
  if (it == counts.end()) it = counts.emplace(std::string(scheme), 0).first;
  ++it->second;
}

void Registry::Forwarded(std::string_view scheme, bool ok, std::chrono::duration<double> took) {
  std::lock_guard lock(mu_);
  // The outcome picks the map; the histogram below counts both successes and failures.
  auto& map = ok ? forwarded_ : failed_;
  auto it = map.find(scheme);
  if (it == map.end()) it = map.emplace(std::string(scheme), 0).first;
  ++it->second;
  const double s = took.count();
  // Buckets are cumulative: every bound at or above the duration is bumped, so 0.3 s counts in the
  // nine buckets from 0.5 to 600. A duration over 600 s lands in no bucket, only in count, which
  // Render writes as the +Inf bucket.
  for (std::size_t i = 0; i < std::size(kBuckets); ++i) {
    if (s <= kBuckets[i]) ++forwardSeconds_.counts[i];
  }
  ++forwardSeconds_.count;
  forwardSeconds_.sum += s;
}

void Registry::AddGauge(std::string name, std::string help, std::function<double()> read) {
  std::lock_guard lock(mu_);
  // A second gauge with the same name replaces the first. read is called by Render with mu_ held,
  // so it must not call locking methods of this registry.
  gauges_[std::move(name)] = Gauge{std::move(help), std::move(read)};
}

namespace {

void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void Labelled(std::string& out, std::string_view name, std::string_view label,
              const std::map<std::string, std::uint64_t, std::less<>>& values) {
  // One sample per map entry, in key order. The key goes between the quotes unescaped;
  // SchemeLabel's output holds only letters, digits, '-' and '.'.
  for (const auto& [k, v] : values) out += fmt::format("{}{{{}=\"{}\"}} {}\n", name, label, k, v);
}

}  // namespace

std::string Registry::Render() const {
  std::string out;
  Family(out, "brimlet_connections_open", "gauge", "SMTP connections open now.");
  // The atomics are read before the lock is taken, so these three lines need no lock and may be
  // slightly apart in time from the locked maps below.
  out += fmt::format("brimlet_connections_open {}\n", connectionsOpen_.load());
  Family(out, "brimlet_connections_total", "counter", "SMTP connections accepted.");
  out += fmt::format("brimlet_connections_total {}\n", connectionsTotal_.load());
  Family(out, "brimlet_messages_accepted_total", "counter", "Messages received whole from clients.");
  out += fmt::format("brimlet_messages_accepted_total {}\n", messagesAccepted_.load());

  std::lock_guard lock(mu_);
  Family(out, "brimlet_messages_forwarded_total", "counter", "Messages delivered to a target, by scheme.");
  Labelled(out, "brimlet_messages_forwarded_total", "scheme", forwarded_);
  Family(out, "brimlet_messages_failed_total", "counter", "Messages that failed to reach a target, by scheme.");
  Labelled(out, "brimlet_messages_failed_total", "scheme", failed_);
  Family(out, "brimlet_chunks_sent_total", "counter", "Chunks delivered, by scheme.");
  Labelled(out, "brimlet_chunks_sent_total", "scheme", chunks_);
  // The pacing families appear only once some scheme has waited or been throttled; from then on
  // both are written, even if one map is empty.
  if (!waits_.empty() || !throttled_.empty()) {
    Family(out, "brimlet_pace_waits_total", "counter", "Requests that waited for their turn at a paced target, by scheme.");
    Labelled(out, "brimlet_pace_waits_total", "scheme", waits_);
    Family(out, "brimlet_throttled_total", "counter", "Replies that asked to slow down (429, or 503 with Retry-After), by scheme.");
    Labelled(out, "brimlet_throttled_total", "scheme", throttled_);
  }
  Family(out, "brimlet_forward_seconds", "histogram", "Time to forward one message to one target.");
  for (std::size_t i = 0; i < std::size(kBuckets); ++i) {
    out += fmt::format("brimlet_forward_seconds_bucket{{le=\"{}\"}} {}\n", kBuckets[i], forwardSeconds_.counts[i]);
  }
  // The +Inf bucket equals the total count, as cumulative buckets require.
  out += fmt::format("brimlet_forward_seconds_bucket{{le=\"+Inf\"}} {}\n", forwardSeconds_.count);
  out += fmt::format("brimlet_forward_seconds_sum {}\nbrimlet_forward_seconds_count {}\n", forwardSeconds_.sum,
                     forwardSeconds_.count);
  Family(out, "brimlet_replies_total", "counter", "SMTP replies sent, by code.");
  for (const auto& [code, n] : replies_) out += fmt::format("brimlet_replies_total{{code=\"{}\"}} {}\n", code, n);
  // Extra gauges follow in name order, each read now, during the scrape.
  for (const auto& [name, g] : gauges_) {
    Family(out, name, "gauge", g.help);
    out += fmt::format("{} {}\n", name, g.read());
  }
  return out;
}

std::string SchemeLabel(std::string_view rawURL) {
  auto colon = rawURL.find(':');
  if (colon == std::string_view::npos || colon == 0) return "unknown";
  std::string scheme = text::AsciiLower(rawURL.substr(0, colon));
  if (auto plus = scheme.find('+'); plus != std::string::npos) scheme.resize(plus);
  for (char c : scheme) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return "unknown";
  }
  return scheme.empty() ? "unknown" : scheme;
}

namespace {


// One descriptor held back for the responder, so that a probe is answered while the SMTP
// side has taken every other one: it is given up to accept the probe, and the probe's
// socket, once answered and shut down, takes its place.
class Reserve {
 public:
  // A failed open leaves fd_ at -1; Refill tries again later.
  Reserve() { Refill(); }
  ~Reserve() {
    if (fd_ >= 0) ::close(fd_);
  }
  Reserve(const Reserve&) = delete;
  Reserve& operator=(const Reserve&) = delete;

  // Frees the descriptor for an accept; false when none is held.
  bool Free() {
    if (fd_ < 0) return false;
    ::close(std::exchange(fd_, -1));
    return true;
  }
  // Holds fd as the reserve, or closes it when one is held already.
  void Keep(int fd) {
    if (fd_ < 0) fd_ = fd;
    else ::close(fd);
  }
  // Makes one again when none is held and the process has one to spare.
  void Refill() {
    // Open /dev/null only when empty; a failure keeps fd_ at -1.
    if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

 private:
  int fd_ = -1;
};

asio::awaitable<void> Answer(asio::ip::tcp::socket& socket, const Registry& registry, std::function<bool()> healthy) {
  // The 8192-byte cap bounds the request head. A head without a blank line within it, a read
  // error, or 5 s without one ends the exchange with no reply.
  asio::streambuf buf(8192);
  auto read = co_await async::Within(asio::async_read_until(socket, buf, "\r\n\r\n", async::kTuple),
                                     std::chrono::seconds(5));
  if (!read || std::get<0>(*read)) co_return;
  std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  // Only the request line is looked at. "GET /metrics" may carry a query, but "/healthz" must be
  // followed by a space. Any other method or path gets 404.
  std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  int status = 404;
  std::string body = "not found\n", type = "text/plain; charset=utf-8";
  if (line.starts_with("GET /metrics ") || line.starts_with("GET /metrics?")) {
    status = 200;
    body = registry.Render();
    type = "text/plain; version=0.0.4; charset=utf-8";
  } else if (line.starts_with("GET /healthz ")) {
    const bool ok = healthy();
    status = ok ? 200 : 503;
    body = ok ? "ok\n" : "unavailable\n";
  }
  std::string reply = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                  status, status == 200 ? "OK" : status == 503 ? "Service Unavailable" : "Not Found",
                                  type, body.size(), body);
  // A write error is ignored; the socket is closed or released by the caller either way.
  co_await asio::async_write(socket, asio::buffer(reply), async::kTuple);
}

// Answers one request; a connection taken on the reserve leaves its descriptor there.
asio::awaitable<void> Respond(asio::ip::tcp::socket socket, const Registry& registry, std::function<bool()> healthy,
                              std::shared_ptr<Reserve> reserve) {
  co_await Answer(socket, registry, std::move(healthy));
  // Without a reserve, the socket closes when it goes out of scope here.
  if (!reserve) co_return;
  asio::error_code ec;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  // Shutdown first, so the peer sees the end, then release, so asio stops owning the descriptor.
  // The still-open descriptor becomes the reserve, or is closed by Keep if one is already held. On
  // a release error it is not handed over.
  const int fd = socket.release(ec);
  if (!ec) reserve->Keep(fd);
}

}  // namespace

asio::awaitable<void> Serve(asio::ip::tcp::acceptor& acceptor, const Registry& registry,
                            std::function<bool()> healthy, accept::DescriptorGate& descriptors) {
  const auto ex = acceptor.get_executor();
  accept::Backoff backoff(ex);
  auto reserve = std::make_shared<Reserve>();
  asio::error_code ec;
  // Non-blocking, so the synchronous accept after a readiness wake returns would_block instead of
  // stalling the loop when another waiter took the connection.
  acceptor.non_blocking(true, ec);
  for (;;) {
    // A client first: an accept that fails for want of a descriptor then spends the reserve on it.
    std::tie(ec) = co_await acceptor.async_wait(asio::ip::tcp::acceptor::wait_read,
                                                async::kTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    asio::ip::tcp::socket socket(ex);
    // A failed wait skips the accept and carries its error into the checks below.
    if (!ec) socket = acceptor.accept(ec);
    std::shared_ptr<Reserve> on_reserve;
    if (accept::IsOutOfDescriptors(ec)) {
      // The guard from descriptors.Alone() lasts only through this block, across freeing the
      // reserve and the second accept.
      auto alone = descriptors.Alone();
      if (reserve->Free()) {
        socket = acceptor.accept(ec);
        // A failed second accept reopens the spare, and its error falls through below. A success
        // marks the connection to return its descriptor to the reserve.
        if (ec) reserve->Refill();
        else on_reserve = reserve;
      }
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      // If Backoff gives up, the responder logs and stops; otherwise the spare is reopened and the
      // loop waits again.
      if (!co_await backoff.After(ec)) {
        log::Error("Metrics responder stopped: accept: " + text::AsciiLower(ec.message()));
        co_return;
      }
      reserve->Refill();
      continue;
    }
    // Reopens a spent spare where a descriptor is free; if the connection later returns one too,
    // Keep closes the extra.
    reserve->Refill();
    // Each connection runs detached; registry is held by reference, so it must outlive every
    // spawned Respond.
    asio::co_spawn(ex, Respond(std::move(socket), registry, healthy, std::move(on_reserve)), asio::detached);
  }
}

}  // namespace brimlet::metrics
