#include "spool/courier.hpp"

#include <algorithm>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "mail/delivery.hpp"
#include "metrics/metrics.hpp"

namespace brimlet::spool {

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Courier::Courier(asio::any_io_executor executor, Spool& spool, Resolve resolve, Sender send, Policy policy,
                 metrics::Registry* metrics)
    : executor_(executor),
      spool_(spool),
      resolve_(std::move(resolve)),
      send_(std::move(send)),
      policy_(policy),
      metrics_(metrics),
      timer_(executor) {
  if (!metrics_) return;
  metrics_->AddGauge("brimlet_spool_depth", "Deliveries waiting in the spool.",
                     [this] { return static_cast<double>(spool_.depth()); });
  metrics_->AddGauge("brimlet_spool_bytes", "Bytes held by the spool.",
                     [this] { return static_cast<double>(spool_.bytes()); });
  metrics_->AddGauge("brimlet_spool_oldest_age_seconds", "Age of the oldest delivery in the spool; 0 when empty.",
                     [this] {
                       const std::int64_t oldest = spool_.oldest();
                       return oldest == 0 ? 0.0 : std::max<std::int64_t>(NowMillis() - oldest, 0) / 1000.0;
                     });
  metrics_->AddGauge("brimlet_spool_retries", "Failed delivery attempts rescheduled since start.",
                     [this] { return static_cast<double>(retries_.load()); });
}

void Courier::Wake(std::vector<std::string> targets) {
  asio::dispatch(executor_, [this, targets = std::move(targets)] {
    const bool draining =
        !targets.empty() && std::all_of(targets.begin(), targets.end(), [&](const auto& t) { return busy_.contains(t); });
    if (draining) return;
    woken_ = true;
    timer_.cancel();
  });
}

void Courier::Stop() {
  asio::dispatch(executor_, [this] {
    stopping_ = true;
    timer_.cancel();
  });
}

std::chrono::milliseconds Courier::Backoff(const Policy& policy, std::int64_t failures) {
  auto wait = policy.firstRetry;
  for (std::int64_t i = 1; i < failures && wait < policy.maxRetry; ++i) wait *= 2;
  return std::min(wait, policy.maxRetry);
}

asio::awaitable<void> Courier::Run() {
  while (!stopping_) {
    woken_ = false;
    auto heads = co_await spool_.Heads();
    const std::int64_t now = NowMillis();
    std::int64_t next = now + policy_.poll.count();
    if (heads) {
      for (auto& head : *heads) {
        if (busy_.contains(head.target)) continue;
        if (head.nextAttempt > now) {
          next = std::min(next, head.nextAttempt);
          continue;
        }
        busy_.insert(head.target);
        asio::co_spawn(executor_, deliver(std::move(head)), asio::detached);
      }
    } else {
      log::Error("Cannot read the spool: " + heads.error().text());
    }
    if (woken_ || stopping_) continue;
    timer_.expires_after(std::chrono::milliseconds(std::max<std::int64_t>(next - now, 0)));
    co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<Error> Courier::attempt(Delivery& d) {
  Error failure;
  std::string scheme = "unknown";
  const auto started = std::chrono::steady_clock::now();
  auto url = resolve_(d.target);
  if (!url) {
    failure = Error::New("target " + d.target + " is no longer configured");
  } else {
    scheme = metrics::SchemeLabel(*url);
    auto out = mail::Prepare(*url, std::move(d.text), d.title);
    auto chunks = mail::Chunks(out.text, d.maxChunks);
    for (std::size_t i = static_cast<std::size_t>(d.chunksDone); i < chunks.size(); ++i) {
      if (Error err = co_await send_(*url, std::string(chunks[i]), out.params)) {
        failure = std::move(err);
        break;
      }
      if (metrics_) metrics_->ChunkSent(scheme);
      // Recorded before the next chunk, so a retry resends only what had not gone out;
      // after the last one the delivery's removal is the record.
      if (i + 1 < chunks.size()) (void)co_await spool_.MarkChunks(d.id, static_cast<std::int64_t>(i + 1));
    }
  }
  if (metrics_) metrics_->Forwarded(scheme, !failure, std::chrono::steady_clock::now() - started);
  co_return failure;
}

asio::awaitable<void> Courier::deliver(Delivery head) {
  const std::string target = head.target;
  auto loaded = co_await spool_.Load(head.id);
  // After a success the target's next delivery comes with the removal of the last one, so
  // a backlog drains with one storage call per message.
  while (loaded && *loaded && !stopping_) {
    Delivery d = std::move(**loaded);
    if (d.nextAttempt > NowMillis()) break;
    Error failure = co_await attempt(d);
    if (!failure) {
      loaded = co_await spool_.DeleteAndNext(d.id, target);
      continue;
    }
    const std::int64_t attempts = d.attempts + 1;
    if (NowMillis() - d.arrival >= policy_.maxAge.count()) {
      log::Error(fmt::format("Dropping spooled message {} after {} attempts: {}", d.id, attempts, failure.text()));
      (void)co_await spool_.Delete(d.id);
    } else {
      auto wait = Backoff(policy_, attempts);
      static thread_local std::mt19937_64 rng{std::random_device{}()};
      // Up to a fifth either way, so that many messages failing together do not retry together.
      std::uniform_int_distribution<std::int64_t> jitter(-wait.count() / 5, wait.count() / 5);
      const std::int64_t next = NowMillis() + wait.count() + jitter(rng);
      ++retries_;
      (void)co_await spool_.Reschedule(d.id, attempts, next, failure.text());
    }
    break;
  }
  busy_.erase(target);
  woken_ = true;
  timer_.cancel();
}

}  // namespace brimlet::spool
