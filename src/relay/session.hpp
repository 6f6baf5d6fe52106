#pragma once
// The relay's session: records the envelope and forwards every message, cut
// into chunks, to the notification URL (or, with routes, to each target its
// recipients select).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/live.hpp"
#include "mail/delivery.hpp"
#include "relay/config.hpp"
#include "dispatch/contract/types.hpp"
#include "smtpd/backend.hpp"

namespace brimlet::metrics {
class Registry;
}

namespace brimlet::smtp::server {

class Spooler;
class Coalescer;

// Forwards one chunk; the dispatcher's Send in production, a fake in tests.
using Sender = std::function<asio::awaitable<Error>(std::string_view rawURL, std::string_view message,
                                                    const types::Params& params)>;

// What the sessions work with besides the configuration; each outlives the backend.
struct RelayWiring {
  Sender send;
  types::Takes defaultTakes;             // what the notification URL's target takes
  const Live<mail::Routes>* routes = nullptr;  // nullptr: no routing
  metrics::Registry* metrics = nullptr;  // nullptr: not counted
  Spooler* spooler = nullptr;            // messages are kept there and delivered from it; nullptr: forwarded now
  Coalescer* coalescer = nullptr;        // messages to a target close together go as one; nullptr: each alone
};

class RelayBackend final : public Backend {
 public:
  // config outlives the backend.
  RelayBackend(const Config& config, RelayWiring wiring) : config_(config), wiring_(std::move(wiring)) {}
  std::unique_ptr<Session> NewSession(std::string_view remote) override;

 private:
  friend class RelaySession;
  const Config& config_;
  const RelayWiring wiring_;
};

class RelaySession final : public Session {
 public:
  RelaySession(const RelayBackend& backend, std::string_view remote = {}) : backend_(backend), remote_(remote) {}

  Error Mail(std::string_view from, const Parameters& params) override;
  Error Rcpt(std::string_view to, const Parameters& params) override;
  asio::awaitable<Error> Data(MessageReader& reader) override;
  void Reset() override;
  Error Logout() override { return {}; }

  const std::string& from() const { return from_; }
  const std::vector<std::string>& rcpt() const { return rcpt_; }

 private:
  struct Progress;
  // Sends each delivery's chunks in order; a delivery stops at its first failing chunk.
  asio::awaitable<void> Forward(std::vector<mail::Delivery>& deliveries, Progress& progress) const;
  // The same through the coalescer: the message waits in every target's window at once.
  asio::awaitable<void> ForwardFolded(std::vector<mail::Delivery>& deliveries, Progress& progress) const;
  // Plans the message's deliveries and keeps them in the spool.
  asio::awaitable<Error> Store(const std::string& message) const;

  // With --log-messages, one line for each recipient that no route took for the message.
  void LogDropped(const std::vector<std::string>& dropped) const;
  // With --log-messages, one line for the message's outcome.
  void LogOutcome(std::string_view what, std::int64_t code, std::size_t size, const Progress* progress,
                  std::chrono::steady_clock::time_point started, std::string reason) const;

  // The routes in force, unless the transaction holds some already.
  void TakeRoutes();
  // The mail options of this transaction, with the routes it started with.
  mail::Options MailOptions() const;

  const RelayBackend& backend_;
  const std::string remote_;
  std::string from_;
  std::vector<std::string> rcpt_;
  std::shared_ptr<const mail::Routes> routes_;  // taken at MAIL; a reload does not change them
};

}  // namespace brimlet::smtp::server
