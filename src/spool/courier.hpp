#pragma once
// Delivers what the spool holds, in the background on one executor: per target the oldest
// delivery first, chunk by chunk with the progress recorded, so a target that is down
// holds up only its own queue. A failed attempt (a send, or a record of its progress the
// spool could not make) is logged and retried after an exponential back-off with jitter; a
// delivery older than the maximum age is dropped with one ERROR line.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "base/log_fields.hpp"
#include "dispatch/contract/types.hpp"
#include "mail/delivery.hpp"
#include "spool/spool.hpp"

namespace brimlet::metrics {
class Registry;
}

namespace brimlet::spool {

struct Policy {
  std::chrono::milliseconds firstRetry = std::chrono::seconds(30);
  std::chrono::milliseconds maxRetry = std::chrono::minutes(30);
  std::chrono::milliseconds maxAge = std::chrono::hours(72);
  // How long one attempt (a delivery's remaining chunks) may take; zero: no limit.
  std::chrono::nanoseconds attemptTimeout{0};
  // How often the queue is read again for changes made by `brimlet spool`.
  std::chrono::milliseconds poll = std::chrono::seconds(2);
  // An INFO line with the facts of each failed attempt, delivery and drop.
  bool logMessages = false;
  // Deliveries to a target that arrived within this of the first go out as one notification; zero: each alone.
  std::chrono::milliseconds fold{0};
};

// The most deliveries folded into one notification with the first.
inline constexpr std::size_t kMostFolded = 100;

// The notification URL a target reference stands for now, and what it takes, or nullopt when it is gone.
using Resolve = std::function<std::optional<mail::Target>(const std::string& target)>;
// Sends one chunk; the dispatcher in production.
using Sender = std::function<asio::awaitable<Error>(std::string url, std::string chunk, types::Params params)>;

class Courier {
 public:
  // With a registry, the spool's depth, size, oldest age and the retries are gauges of it,
  // read at scrape time: the registry must not be rendered once the courier is gone.
  Courier(asio::any_io_executor executor, Spool& spool, Resolve resolve, Sender send, Policy policy = {},
          metrics::Registry* metrics = nullptr);

  // Runs until Stop; start it with co_spawn on the courier's executor.
  asio::awaitable<void> Run();
  // Deliveries were added for these targets (none: unknown): look at the queue now,
  // unless each target is being drained already, which picks them up. Safe from any thread.
  void Wake(std::vector<std::string> targets = {});
  void Stop();

  // Back-off before attempt n+1 after n failures, without jitter.
  static std::chrono::milliseconds Backoff(const Policy& policy, std::int64_t failures);

  // Failed attempts rescheduled since start.
  std::uint64_t retries() const { return retries_.load(); }

 private:
  // What became of a delivery but is not on disk yet (the disk is full, say). The courier
  // goes by it until the record is there, so nothing that went out is sent again.
  struct Unrecorded {
    std::string target;
    std::int64_t chunks = 0;    // chunks sent
    bool dropped = false;       // only its removal is left
    std::int64_t attempts = 0;  // failed attempts, and the next one, when the reschedule is not on disk
    std::int64_t next = 0;
  };

  // Delivers a target's queue from head on, until it is empty or an attempt fails.
  asio::awaitable<void> deliver(Delivery head);
  // Sends what of d has not gone out yet, counting what did in d.chunksDone, or, with folded,
  // d and those as one notification; scheme is set from the target's URL.
  asio::awaitable<Error> attempt(Delivery& d, std::vector<Delivery>& folded, std::string& scheme);
  // The deliveries to fold with d, once its window has closed; none when d goes alone.
  asio::awaitable<std::vector<Delivery>> foldWith(const Delivery& d);
  // d and folded as one notification.
  asio::awaitable<Error> sendFolded(Delivery& d, std::vector<Delivery>& folded, const mail::Target& target,
                                    const std::string& scheme);
  // The chunks of d from d.chunksDone on, each recorded once sent.
  asio::awaitable<Error> sendChunks(Delivery& d, const mail::Target& target, const std::string& scheme);
  // Logs a failed attempt and schedules the next.
  asio::awaitable<void> retryLater(const Delivery& d, const Error& failure, const log::MessageFacts& facts);
  // Applies what is known but not yet recorded to a delivery read from the spool.
  void recall(Delivery& d) const;
  Unrecorded& remember(const Delivery& d);

  asio::any_io_executor executor_;
  Spool& spool_;
  Resolve resolve_;
  Sender send_;
  Policy policy_;
  metrics::Registry* metrics_;
  asio::steady_timer timer_;
  std::set<std::string> busy_;  // targets with a delivery in flight
  std::map<std::int64_t, Unrecorded> unrecorded_;  // by delivery id
  bool stopping_ = false;
  bool woken_ = false;  // the queue changed while Run was not waiting
  std::atomic<std::uint64_t> retries_{0};
};

std::int64_t NowMillis();

}  // namespace brimlet::spool
