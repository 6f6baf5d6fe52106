#pragma once
// The relay's counters in the Prometheus text format, and a small HTTP responder for
// /metrics and /healthz on the relay's own executor. Counters are atomics or taken under
// one lock, so every connection's thread may update them. Labels are schemes and reply
// codes only, never a URL.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "lib/accept.hpp"

namespace brimlet::metrics {

class Registry {
 public:
  void ConnectionOpened() {
    ++connectionsOpen_;
    ++connectionsTotal_;
  }
  void ConnectionClosed() { --connectionsOpen_; }
  void MessageAccepted() { ++messagesAccepted_; }
  void Reply(int code);
  void ChunkSent(std::string_view scheme);
  // With pacing: a request that waited its turn, and a reply that asked to slow down.
  void Waited(std::string_view scheme);
  void Throttled(std::string_view scheme);
  // One message's forward to one target: its outcome and how long it took.
  void Forwarded(std::string_view scheme, bool ok, std::chrono::duration<double> took);
  // Extra gauges written at scrape time (the spool's queue, say).
  void AddGauge(std::string name, std::string help, std::function<double()> read);

  // The exposition text.
  std::string Render() const;

 private:
  static constexpr double kBuckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300, 600};
  struct Histogram {
    std::uint64_t counts[std::size(kBuckets)] = {};
    std::uint64_t count = 0;
    double sum = 0;
  };
  struct Gauge {
    std::string help;
    std::function<double()> read;
  };

  std::atomic<std::int64_t> connectionsOpen_{0};
  std::atomic<std::uint64_t> connectionsTotal_{0};
  std::atomic<std::uint64_t> messagesAccepted_{0};
  mutable std::mutex mu_;
  std::map<int, std::uint64_t> replies_;
  std::map<std::string, std::uint64_t, std::less<>> chunks_, forwarded_, failed_, waits_, throttled_;
  void Count(std::map<std::string, std::uint64_t, std::less<>>& counts, std::string_view scheme);
  Histogram forwardSeconds_;
  std::map<std::string, Gauge> gauges_;
};

// The scheme of a notification URL for labels ("discord", "generic"); "unknown" when none.
std::string SchemeLabel(std::string_view rawURL);

// Serves GET /metrics (the registry) and GET /healthz (200 "ok" while healthy() is true,
// else 503) until the acceptor is closed. Anything else gets 404. One descriptor is held back
// for a probe while the process has none to spare; descriptors is the gate the process's
// other listeners accept through.
asio::awaitable<void> Serve(asio::ip::tcp::acceptor& acceptor, const Registry& registry,
                            std::function<bool()> healthy, accept::DescriptorGate& descriptors);

}  // namespace brimlet::metrics
