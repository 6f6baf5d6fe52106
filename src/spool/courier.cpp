/*
 * Delivers spooled messages on one executor. Run reads each target's head from the spool, skips
 * targets already in busy_ and heads not yet due, and spawns one deliver coroutine per remaining
 * target. deliver then works through that target's queue, folding or chunking each message through
 * the Sender, and either removes it and loads the next in one spool call or reschedules it through
 * retryLater. What the spool failed to record is kept in unrecorded_ and applied by recall to each
 * delivery read again. Wake, Stop and a finished deliver cancel timer_ so Run reads the queue
 * again.
 */
#include "spool/courier.hpp"
#include "base/async.hpp"

#include <algorithm>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "mail/delivery.hpp"
#include "mail/fold.hpp"
#include "mail/readable.hpp"
#include "metrics/metrics.hpp"

namespace brimlet::spool {

// Wall-clock milliseconds since the epoch, the unit of every arrival, nextAttempt and maxAge
// comparison here.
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
                       // A spool with no oldest entry reports 0; a negative age, as when the clock
                       // stepped back, shows as 0.
                       return oldest == 0 ? 0.0 : std::max<std::int64_t>(NowMillis() - oldest, 0) / 1000.0;
                     });
  metrics_->AddGauge("brimlet_spool_retries", "Failed delivery attempts rescheduled since start.",
                     [this] { return static_cast<double>(retries_.load()); });
}

void Courier::Wake(std::vector<std::string> targets) {
  // Runs on the courier's executor, so busy_, woken_ and timer_ are only touched there; an empty
  // target list never counts as draining and always wakes Run.
  asio::dispatch(executor_, [this, targets = std::move(targets)] {
    const bool draining =
        !targets.empty() && std::all_of(targets.begin(), targets.end(), [&](const auto& t) { return busy_.contains(t); });
    if (draining) return;
    // woken_ covers a Wake that comes while Run is reading the heads: the cancel finds no wait
    // then, and Run loops instead of sleeping.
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

// Doubles from firstRetry once per failure after the first, stopping at maxRetry: with 30 s and 30
// min, 1 failure gives 30 s, 3 give 120 s, and 8 would give 3840 s, capped to 1800 s.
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
    // Without a due head Run sleeps no longer than the poll interval, or until the earliest future
    // nextAttempt.
    std::int64_t next = now + policy_.poll.count();
    if (heads) {
      if (!unrecorded_.empty()) {
        // Forgets deliveries dropped with `brimlet spool drop`: those older than their target's head.
        std::map<std::string, std::int64_t> first;
        for (const auto& head : *heads) first.emplace(head.target, head.id);
        // An entry is forgotten when its target has no head left or the head's id is greater than
        // the entry's own.
        std::erase_if(unrecorded_, [&](const auto& entry) {
          auto it = first.find(entry.second.target);
          return it == first.end() || it->second > entry.first;
        });
      }
      for (auto& head : *heads) {
        if (busy_.contains(head.target)) continue;
        // Applied before the due check, so a reschedule held only in memory still delays the head.
        recall(head);
        if (head.nextAttempt > now) {
          next = std::min(next, head.nextAttempt);
          continue;
        }
        // Marked busy before spawning, so later passes skip the target until deliver erases it.
        busy_.insert(head.target);
        asio::co_spawn(executor_, deliver(std::move(head)), asio::detached);
      }
    } else {
      log::Error("Cannot read the spool: " + heads.error().text());
    }
    if (woken_ || stopping_) continue;
    // The wait's outcome is not examined: a cancel from Wake, Stop or deliver just ends the sleep
    // early.
    timer_.expires_after(std::chrono::milliseconds(std::max<std::int64_t>(next - now, 0)));
    co_await timer_.async_wait(async::kTuple);
  }
}

void Courier::recall(Delivery& d) const {
  auto it = unrecorded_.find(d.id);
  if (it == unrecorded_.end()) return;
  // Each field takes the larger of disk and memory, so progress only moves forward; a next of 0
  // means no unrecorded reschedule, so attempts and nextAttempt stay as read.
  d.chunksDone = std::max(d.chunksDone, it->second.chunks);
  if (it->second.next == 0) return;
  d.attempts = std::max(d.attempts, it->second.attempts);
  d.nextAttempt = std::max(d.nextAttempt, it->second.next);
}

Courier::Unrecorded& Courier::remember(const Delivery& d) {
  // Creates the entry when there is none for d.
  Unrecorded& u = unrecorded_[d.id];
  u.target = d.target;
  return u;
}

namespace {

std::optional<types::Priority> PriorityOf(std::int64_t stored) {
  // Only stored values 1 to 3 are priorities; anything else, 0 included, means none.
  if (stored >= 1 && stored <= 3) return static_cast<types::Priority>(stored);
  return std::nullopt;
}

// The files of a kept message, decoded again from the raw message off the loop.
asio::awaitable<types::Files> FilesOf(const std::string& raw) {
  co_return co_await async::OffLoop([&raw] {
    // raw is captured by reference, which holds because the coroutine awaits the work before it
    // returns; a message that cannot be decoded yields no files.
    auto readable = mail::MakeReadable(raw, true);
    return readable ? std::move(readable->files) : types::Files{};
  });
}

}  // namespace

asio::awaitable<std::vector<Delivery>> Courier::foldWith(const Delivery& d) {
  // No folding when it is off or once d has sent any chunk, so a partly sent delivery goes on
  // alone.
  if (policy_.fold.count() <= 0 || d.chunksDone > 0) co_return std::vector<Delivery>{};
  const std::int64_t until = d.arrival + policy_.fold.count();
  // Waits for the window to close: with arrival at 1000 ms, fold at 5000 ms and now at 4000 ms,
  // until is 6000 and the wait is 2000 ms.
  if (const std::int64_t left = until - NowMillis(); left > 0) {
    asio::steady_timer wait(executor_, std::chrono::milliseconds(left));
    co_await wait.async_wait(async::kTuple);
  }
  auto following = co_await spool_.Following(d.target, d.id, until, kMostFolded);
  // Unreadable now: d goes alone, and the rest in their own turn.
  if (!following) co_return std::vector<Delivery>{};
  // Deliveries with unrecorded state are left out, so none whose progress or drop lives only in
  // memory is folded in.
  std::erase_if(*following, [this](const Delivery& x) { return unrecorded_.contains(x.id); });
  co_return std::move(*following);
}

asio::awaitable<Error> Courier::sendFolded(Delivery& d, std::vector<Delivery>& folded, const mail::Target& target,
                                           const std::string& scheme) {
  std::vector<mail::FoldItem> items;
  items.reserve(folded.size() + 1);
  // Index 0 is d, then each folded delivery in order; texts are moved out, so these deliveries
  // hold no text afterwards.
  for (std::size_t i = 0; i <= folded.size(); ++i) {
    Delivery& x = i == 0 ? d : folded[i - 1];
    mail::FoldItem& item = items.emplace_back();
    item.arrival = std::chrono::system_clock::time_point(std::chrono::milliseconds(x.arrival));
    item.text = std::move(x.text);
    item.title = x.title;
    item.priority = PriorityOf(x.priority);
    if (!x.raw.empty() && target.takes.files) item.files = co_await FilesOf(x.raw);
  }
  auto out = mail::Fold(items, target.takes);
  // Only the first chunk of the folded output is sent, and chunksDone becomes 1 for d alone.
  std::string chunk(out.Cut(1).front());
  types::Params params = out.ParamsOf(0);
  if (Error err = co_await send_(target.url, std::move(chunk), std::move(params)); !err.ok()) co_return err;
  d.chunksDone = 1;
  if (metrics_) metrics_->ChunkSent(scheme);
  co_return Error();
}

asio::awaitable<Error> Courier::attempt(Delivery& d, std::vector<Delivery>& folded, std::string& scheme) {
  Error failure;
  // before lets the metrics below tell whether this attempt sent anything.
  const std::int64_t before = d.chunksDone;
  const auto started = std::chrono::steady_clock::now();
  auto target = resolve_(d.target);
  if (!target) {
    failure = Error::New("target " + d.target + " is no longer configured");
  } else {
    scheme = metrics::SchemeLabel(target->url);
    auto work = folded.empty() ? sendChunks(d, *target, scheme) : sendFolded(d, folded, *target, scheme);
    if (policy_.attemptTimeout.count() <= 0) {
      failure = co_await std::move(work);
    } else if (auto sent = co_await async::Within(std::move(work), policy_.attemptTimeout)) {
      failure = std::move(*sent);
    } else {
      failure = mail::ForwardTimedOut(policy_.attemptTimeout);
    }
  }
  // A delivery whose chunks had all gone out before has nothing to count; a fold counts each message.
  if (metrics_ && (!failure.ok() || d.chunksDone > before)) {
    // One Forwarded count per message: d plus each folded delivery.
    for (std::size_t i = 0; i <= folded.size(); ++i)
      metrics_->Forwarded(scheme, failure.ok(), std::chrono::steady_clock::now() - started);
  }
  co_return failure;
}

asio::awaitable<Error> Courier::sendChunks(Delivery& d, const mail::Target& target, const std::string& scheme) {
  types::Files files;
  // Only the first chunk carries files: once it is out they are not needed again.
  if (!d.raw.empty() && d.chunksDone == 0 && target.takes.files) files = co_await FilesOf(d.raw);
  auto out = mail::Prepare(std::move(d.text), d.title, target.takes, std::move(files), PriorityOf(d.priority));
  auto chunks = out.Cut(d.maxChunks);
  // Starts at chunksDone, so a retry skips chunks already sent; chunksDone moves before
  // MarkChunks, so a failed record still leaves the count in d for retryLater to keep.
  for (std::size_t i = static_cast<std::size_t>(d.chunksDone); i < chunks.size(); ++i) {
    if (Error err = co_await send_(target.url, std::string(chunks[i]), out.ParamsOf(i)); !err.ok()) co_return err;
    d.chunksDone = static_cast<std::int64_t>(i + 1);
    if (metrics_) metrics_->ChunkSent(scheme);
    // Recorded before the next chunk, so a retry resends only what had not gone out;
    // after the last one the delivery's removal is the record.
    if (i + 1 == chunks.size()) break;
    if (Error err = co_await spool_.MarkChunks(d.id, d.chunksDone); !err.ok()) {
      co_return Errorf("chunk {} of {} sent but not recorded: {}", i + 1, chunks.size(), err.text());
    }
  }
  co_return Error();
}

asio::awaitable<void> Courier::deliver(Delivery head) {
  const std::string target = head.target;
  auto loaded = co_await spool_.Load(head.id);
  bool wake = true;
  // After a success the target's next delivery comes with the removal of the last one, so
  // a backlog drains with one storage call per message.
  while (!stopping_) {
    // loaded holds a spool error, no delivery (the queue is empty), or the next delivery.
    if (!loaded) {
      // Not looked at again at once: the queue is read again within the poll interval.
      log::Error("Cannot read the spool: " + loaded.error().text());
      wake = false;
      break;
    }
    if (!*loaded) break;
    Delivery d = std::move(**loaded);
    recall(d);
    // Ends the drain when the next delivery, with recalled state, is not due yet; Run picks it up
    // when it is.
    if (d.nextAttempt > NowMillis()) break;
    log::MessageFacts facts;
    facts.from = d.sender;
    facts.to = d.recipients;
    facts.size = static_cast<std::int64_t>(d.text.size());
    facts.id = d.id;
    const auto known = unrecorded_.find(d.id);
    // A delivery whose drop lives only in memory is not sent: failure stays ok, so it goes
    // straight to removal.
    const bool dropped = known != unrecorded_.end() && known->second.dropped;
    std::string scheme = "unknown";
    Error failure;
    std::vector<Delivery> folded;
    if (!dropped) folded = co_await foldWith(d);
    // The fold window may be long; a Stop during it ends the drain before any attempt.
    if (stopping_) break;
    // Kept before the texts go to the notification.
    std::vector<log::MessageFacts> foldedFacts;
    if (policy_.logMessages) {
      for (const auto& x : folded) {
        log::MessageFacts& f = foldedFacts.emplace_back();
        f.from = x.sender;
        f.to = x.recipients;
        f.id = x.id;  // no size: only the start of its text was read
      }
    }
    if (!dropped) failure = co_await attempt(d, folded, scheme);
    else if (auto target = resolve_(d.target)) scheme = metrics::SchemeLabel(target->url);
    facts.targets = std::vector{scheme};
    facts.chunks = d.chunksDone;
    if (failure.ok()) {
      std::vector<std::int64_t> ids{d.id};
      for (const auto& x : folded) ids.push_back(x.id);
      // Removes d and everything folded with it, and loads the target's next delivery for the next
      // turn of the loop.
      loaded = co_await spool_.DeleteAndNext(ids, target);
      if (loaded) {
        unrecorded_.erase(d.id);
        if (policy_.logMessages && !dropped) {
          if (!folded.empty()) facts.folded = static_cast<std::int64_t>(ids.size());
          facts.ms = NowMillis() - d.arrival;
          log::Outcome("message delivered", facts);
          for (auto& f : foldedFacts) {
            f.targets = facts.targets;
            f.chunks = 0;
            f.folded = facts.folded;
            // foldedFacts is filled in the same order as folded whenever logMessages is set, so an
            // entry's index picks its delivery.
            f.ms = NowMillis() - folded[&f - foldedFacts.data()].arrival;
            log::Outcome("message delivered", f);
          }
        }
        continue;
      }
      // The removal failed, so this is handled as a failed attempt below, with d's chunksDone
      // passed on to the reschedule.
      failure = Errorf("{} but not recorded: {}", dropped ? "dropped" : "delivered", loaded.error().text());
    } else if (NowMillis() - d.arrival >= policy_.maxAge.count()) {
      log::Error(
          fmt::format("Dropping spooled message {} after {} attempts: {}", d.id, d.attempts + 1, failure.text()));
      if (policy_.logMessages) {
        facts.reason = failure.text();
        log::Outcome("message dropped", facts);
      }
      auto gone = co_await spool_.Delete(d.id);
      if (gone) {
        unrecorded_.erase(d.id);
        break;
      }
      // The drop is kept in memory so a later turn removes the message without sending it; it
      // still goes through retryLater below.
      remember(d).dropped = true;
      failure = Error::New("dropped but not recorded: " + gone.error().text());
    }
    co_await retryLater(d, failure, facts);
    break;
  }
  // Frees the target so Run may start it again; with wake set, Run rereads the queue at once
  // instead of finishing its sleep.
  busy_.erase(target);
  if (!wake) co_return;
  woken_ = true;
  timer_.cancel();
}

asio::awaitable<void> Courier::retryLater(const Delivery& d, const Error& failure, const log::MessageFacts& facts) {
  // attempts includes this failure.
  const std::int64_t attempts = d.attempts + 1;
  auto wait = Backoff(policy_, attempts);
  // One generator per thread, seeded once.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // Up to a fifth either way, so that many messages failing together do not retry together.
  std::uniform_int_distribution<std::int64_t> jitter(-wait.count() / 5, wait.count() / 5);
  // With a 30 s wait the jitter is drawn from -6000 to 6000 ms, putting the next try 24 to 36 s
  // from now.
  const std::int64_t next = NowMillis() + wait.count() + jitter(rng);
  ++retries_;
  const std::string when = clock::RFC3339UTC(std::chrono::system_clock::time_point(std::chrono::milliseconds(next)));
  log::Warn(fmt::format("Spooled delivery {} failed: {}; next try at {}", d.id, failure.text(), when));
  if (policy_.logMessages) {
    log::MessageFacts failed = facts;
    failed.reason = failure.text();
    failed.next = when;
    log::Outcome("delivery attempt failed", failed);
  }
  // When the reschedule cannot be written, the chunk count, attempts and time stay in unrecorded_
  // for recall to apply.
  if (Error err = co_await spool_.Reschedule(d.id, d.chunksDone, attempts, next, failure.text()); !err.ok()) {
    Unrecorded& u = remember(d);
    u.chunks = d.chunksDone;
    u.attempts = attempts;
    u.next = next;
  } else if (auto it = unrecorded_.find(d.id); it != unrecorded_.end()) {
    // On disk now, but for a drop that is still to be recorded.
    if (!it->second.dropped) unrecorded_.erase(it);
    else it->second.next = it->second.attempts = 0;
  }
}

}  // namespace brimlet::spool
