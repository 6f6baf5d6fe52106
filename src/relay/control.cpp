/*
 * Runs the relay's side loop. Start may bind the metrics listener and spawn its responder, may arm
 * SIGTERM and SIGINT to drain the server, and then starts one thread running io_ when either is
 * set up. The destructor stops that loop and joins the thread.
 */
#include "relay/control.hpp"

#include <csignal>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include "base/log.hpp"
#include "lib/accept.hpp"
#include "base/duration.hpp"

namespace brimlet::smtp::server {

// The sd_notify result is ignored, so a missing service manager is not an error.
void Notify(const char* state) { (void)sd_notify(0, state); }

Control::Control(Server& server, const metrics::Registry* registry, std::string metrics_addr,
                 std::chrono::nanoseconds drain)
    : server_(server), registry_(registry), metrics_addr_(std::move(metrics_addr)), drain_(drain) {}

Control::~Control() {
  // Stopping the context makes io_.run return on the thread, so the join can finish.
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

Error Control::Start() {
  if (!metrics_addr_.empty()) {
    if (Error err = ListenMetrics(); !err.ok()) return err;
    asio::co_spawn(io_, metrics::Serve(acceptor_, *registry_, [this] { return server_.Accepting(); },
                                           server_.Descriptors()),
                   asio::detached);
  }
  if (drain_.count() > 0) {
    signals_.add(SIGTERM);
    signals_.add(SIGINT);
    AwaitSignal();
  }
  // With neither feature the loop never runs and no thread is made.
  if (!metrics_addr_.empty() || drain_.count() > 0) thread_ = std::thread([this] { io_.run(); });
  return {};
}

Error Control::ListenMetrics() {
  if (Error err = accept::Listen(acceptor_, metrics_addr_); !err.ok()) return Error::New("metrics: " + err.text());
  return {};
}

void Control::AwaitSignal() {
  signals_.async_wait([this](asio::error_code ec, int signal) {
    // Any error, such as cancellation when the loop stops, skips the drain.
    if (ec) return;
    log::Info(fmt::format("Received {}, draining connections for up to {}", signal == SIGINT ? "SIGINT" : "SIGTERM",
                          FormatDuration(drain_)));
    // A second signal ends the process at once, by its default action.
    asio::error_code ignored;
    // Clearing the set also ends this loop's wait, so nothing is left pending on later signals.
    signals_.clear(ignored);
    Notify("STOPPING=1");
    server_.Drain(drain_);
  });
}

}  // namespace brimlet::smtp::server
