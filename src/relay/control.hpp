#pragma once
// What the relay does as a managed service beside the SMTP listener: the metrics and
// health responder, a clean stop on SIGTERM or SIGINT, and readiness notices to the
// service manager. The responder and the signal wait share one small event loop of
// their own, run by one thread, so a scrape never waits behind SMTP work.

#include <chrono>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>

#include "base/error.hpp"
#include "metrics/metrics.hpp"
#include "smtpd/listener.hpp"

namespace brimlet::smtp::server {

// Tells the service manager of a change ("READY=1", "STOPPING=1"); does nothing when
// none listens (no NOTIFY_SOCKET).
void Notify(const char* state);

class Control {
 public:
  // An empty metrics_addr serves no metrics (registry may then be null); a zero drain
  // leaves the signals alone.
  Control(Server& server, const metrics::Registry* registry, std::string metrics_addr,
          std::chrono::nanoseconds drain);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Binds the metrics address and takes the signals, then runs the loop when either is wanted.
  Error Start();

 private:
  Error ListenMetrics();
  void AwaitSignal();

  Server& server_;
  const metrics::Registry* registry_;  // set with a metrics address
  const std::string metrics_addr_;
  const std::chrono::nanoseconds drain_;
  asio::io_context io_{1};
  asio::ip::tcp::acceptor acceptor_{io_};
  asio::signal_set signals_{io_};
  std::thread thread_;
};

}  // namespace brimlet::smtp::server
