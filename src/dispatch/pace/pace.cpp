/*
 * Paces requests to each notification URL. TargetOf keeps one shared Target per URL with its
 * rates, Enter and Leave pass a single turn among senders in the order they came, and Reserve
 * picks and records the earliest time that keeps every rate. Send holds the turn through its wait,
 * the send and any retries. A throttled reply pauses the whole target through Pause, and Sent
 * moves the newest window stamp to when the reply came. All changing Target state is guarded by
 * the one mutex mu_, which is never held across a co_await.
 */
#include "dispatch/pace/pace.hpp"

#include <algorithm>
#include <deque>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "base/async.hpp"
#include "base/duration.hpp"
#include "base/text.hpp"
#include "lib/http.hpp"
#include "lib/url.hpp"

namespace brimlet::pace {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The rates services document for their public hosts.
std::vector<Rate> Documented(const url::URL& u) {
  // A Rate without a third value is a sliding window: at most count requests in any period.
  if (u.scheme == "discord") return {{5, seconds(2)}};
  // One message a second to a chat, twenty a minute to a group.
  if (u.scheme == "telegram") return {{1, seconds(1)}, {20, seconds(60)}};
  if (u.scheme == "slack") return {{1, seconds(1)}};
  if (u.scheme == "googlechat" || u.scheme == "hangouts") return {{1, seconds(1)}};
  if (u.scheme == "teams") return {{4, seconds(1)}};
  // The public server lets a burst of 60 through, then one every five seconds; others are unknown.
  if (u.scheme == "ntfy" && (u.host.empty() || text::EqualFold(u.host, "ntfy.sh"))) return {{60, seconds(5), true}};
  // With no rates, Reserve only keeps requests in order and honours pauses.
  return {};
}

}  // namespace

// Trace of "5/2s": slash is 1, count becomes 5, and "2s" starts with a digit so it goes to
// ParseDuration as is; "5/s" gets a leading "1" and reads as "1s". A digit is refused once count
// passes 100000, so count cannot overflow int.
std::optional<Rate> ParseRate(std::string_view text) {
  const auto slash = text.find('/');
  // No slash, or nothing before it, is not a rate.
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  int count = 0;
  for (char c : text.substr(0, slash)) {
    if (c < '0' || c > '9' || count > 100000) return std::nullopt;
    count = count * 10 + (c - '0');
  }
  std::string_view period = text.substr(slash + 1);
  // "5/s" reads as five a second.
  auto d = ParseDuration(period.find_first_of("0123456789") == 0 ? std::string(period) : "1" + std::string(period));
  // "0/s" fails here, as does a zero or negative period or any text ParseDuration refuses.
  if (!d || d->count() <= 0 || count <= 0) return std::nullopt;
  return Rate{count, std::chrono::duration_cast<milliseconds>(*d)};
}

// A pace key replaces the documented rates entirely; one that does not parse gives no rate rather
// than falling back. A URL that does not parse gives none either.
std::vector<Rate> RatesOf(std::string_view rawURL) {
  auto u = url::Parse(rawURL);
  if (!u) return {};
  const auto query = u->Query();
  if (query.Has("pace")) {
    if (auto rate = ParseRate(query.Get("pace"))) return {*rate};
    return {};
  }
  return Documented(*u);
}

std::string WithoutPace(std::string_view rawURL) {
  // The substring test skips parsing for most URLs; a false hit such as "space=" parses, fails the
  // Has check and returns the URL unchanged.
  if (rawURL.find("pace=") == std::string_view::npos) return std::string(rawURL);
  auto u = url::Parse(rawURL);
  if (!u) return std::string(rawURL);
  auto query = u->Query();
  if (!query.Has("pace")) return std::string(rawURL);
  query.Del("pace");
  u->raw_query = query.Encode();
  return u->String();
}

Error CheckPace(std::string_view rawURL) {
  // An unparsable URL passes here, leaving its error to the service check.
  if (rawURL.find("pace=") == std::string_view::npos) return {};
  auto u = url::Parse(rawURL);
  if (!u || !u->Query().Has("pace")) return {};
  if (ParseRate(u->Query().Get("pace"))) return {};
  return Error::New("invalid pace " + text::Quote(u->Query().Get("pace")) + ": want requests/period, e.g. 5/2s");
}

// The fields Reserve, Enter and Leave change are only touched under Pacer::mu_; scheme and rates
// are set once, when TargetOf builds it.
struct Pacer::Target {
  std::string scheme;
  std::vector<Rate> rates;
  std::vector<std::deque<Clock::time_point>> sent;  // per window rate: the last count reservations
  double tokens = 0;                                // per bucket rate
  Clock::time_point refilled{};
  Clock::time_point last{};    // the latest reservation: turns go in order
  Clock::time_point paused{};  // no request before this
  bool busy = false;           // a request holds the turn
  std::deque<std::shared_ptr<async::Handoff<bool>>> line;  // those waiting for it, first come first
};

// The turn, held until the request is done however its coroutine ends.
class Pacer::Turn {
 public:
  Turn(Pacer& pacer, std::shared_ptr<Target> target) : pacer_(pacer), target_(std::move(target)) {}
  // Leave runs on every path out of the scope holding the Turn, error and cancellation returns
  // included, so the next waiter gets the turn.
  ~Turn() { pacer_.Leave(target_); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  Pacer& pacer_;
  std::shared_ptr<Target> target_;
};

// A free target is taken at once without suspending; otherwise the waiter joins the line and waits
// for Leave to post true to it. On any other outcome it removes itself from the line, and the
// erase finds nothing if Leave already popped it.
asio::awaitable<bool> Pacer::Enter(const std::shared_ptr<Target>& target) {
  auto waiter = std::make_shared<async::Handoff<bool>>(co_await asio::this_coro::executor);
  bool free = false;
  {
    std::lock_guard lock(mu_);
    free = !target->busy;
    if (free) target->busy = true;
    else target->line.push_back(waiter);
  }
  if (free) co_return true;
  const auto turn = co_await waiter->Wait();
  if (turn) co_return true;
  {
    std::lock_guard lock(mu_);
    std::erase(target->line, waiter);
  }
  co_return false;
}

// With nobody waiting, the target becomes free. Otherwise busy stays true and the turn passes
// straight to the front waiter, so a newcomer in Enter cannot slip in between.
void Pacer::Leave(const std::shared_ptr<Target>& target) {
  std::shared_ptr<async::Handoff<bool>> next;
  {
    std::lock_guard lock(mu_);
    if (target->line.empty()) {
      target->busy = false;
      return;
    }
    next = std::move(target->line.front());
    target->line.pop_front();
  }
  // One that stopped waiting passes the turn on.
  async::Handoff<bool>::Post(next, true, [this, target] { Leave(target); });
}

Pacer::Pacer(SendFn send, Events events) : send_(std::move(send)), events_(std::move(events)) {}

// Targets are keyed by the whole URL, pace key included. A bucket rate starts full, so its first
// count requests go at once.
std::shared_ptr<Pacer::Target> Pacer::TargetOf(const std::string& url) {
  std::lock_guard lock(mu_);
  auto it = targets_.find(url);
  if (it != targets_.end()) return it->second;
  auto t = std::make_shared<Target>();
  auto u = url::Parse(url);
  t->scheme = u ? u->scheme : std::string("unknown");
  t->rates = RatesOf(url);
  t->sent.resize(t->rates.size());
  for (const Rate& r : t->rates)
    if (r.bucket) t->tokens = r.count;
  t->refilled = Clock::now();
  targets_.emplace(url, t);
  return t;
}

Clock::time_point Pacer::Reserve(Target& t) {
  std::lock_guard lock(mu_);
  // Starting from the latest of now, the pause end and the previous reservation keeps reservations
  // in order.
  Clock::time_point at = std::max({Clock::now(), t.paused, t.last});
  for (std::size_t i = 0; i < t.rates.size(); ++i) {
    const Rate& r = t.rates[i];
    if (r.bucket) {
      const double perToken = static_cast<double>(r.period.count());
      // Tokens refill at one per period. For {60, 5s, bucket} after a burst of 60: 2.5 s later
      // tokens is 0.5, so the wait is (1 − 0.5) × 5000 + 0.5, truncated to 2500 ms.
      t.tokens = std::min<double>(r.count, t.tokens + std::chrono::duration<double, std::milli>(at - t.refilled).count() / perToken);
      t.refilled = at;
      if (t.tokens < 1) {
        const auto wait = milliseconds(static_cast<std::int64_t>((1 - t.tokens) * perToken + 0.5));
        at += wait;
        // The awaited token counts as earned at the new time, so refilled moves with it.
        t.refilled = at;
        t.tokens = 1;
      }
      continue;
    }
    auto& sent = t.sent[i];
    // For {5, 2s} with five stamps held, the oldest of the last five, sent[size − 5], plus 2 s is
    // the earliest slot.
    if (static_cast<int>(sent.size()) >= r.count) at = std::max(at, sent[sent.size() - r.count] + r.period);
  }
  // Charging waits for a second pass, after at has settled across all rates, so every rate records
  // the same final time.
  for (std::size_t i = 0; i < t.rates.size(); ++i) {
    if (t.rates[i].bucket) {
      t.tokens -= 1;
      continue;
    }
    auto& sent = t.sent[i];
    // Only the last count stamps matter to the window check, so older ones are dropped.
    sent.push_back(at);
    while (static_cast<int>(sent.size()) > t.rates[i].count) sent.pop_front();
  }
  t.last = at;
  return at;
}

void Pacer::Sent(Target& t, Clock::time_point done) {
  std::lock_guard lock(mu_);
  // Only the newest stamp, the one Reserve just made, moves forward to the reply time; bucket
  // rates are untouched.
  for (std::size_t i = 0; i < t.rates.size(); ++i)
    if (!t.rates[i].bucket && !t.sent[i].empty()) t.sent[i].back() = std::max(t.sent[i].back(), done);
}

void Pacer::Pause(Target& t, Clock::time_point until) {
  std::lock_guard lock(mu_);
  // max keeps a shorter throttle from cutting an existing pause short.
  t.paused = std::max(t.paused, until);
}

Clock::time_point Pacer::PausedUntil(Target& t) {
  std::lock_guard lock(mu_);
  return t.paused;
}

asio::awaitable<Error> Pacer::Send(std::string url, std::string message, types::Params params) {
  const std::shared_ptr<Target> target = TargetOf(url);
  const auto came = Clock::now();
  const bool entered = co_await Enter(target);
  if (!entered) co_return Error::New("operation canceled");
  Turn turn(*this, target);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Error err;
  // At most kRetries + 1 sends; only an error that comes with a throttle wait leads to another
  // attempt.
  for (int attempt = 0; attempt <= kRetries; ++attempt) {
    // Holding the turn, nothing overtakes this request, whether it waits for the rate or a pause.
    const auto at = std::max(Reserve(*target), PausedUntil(*target));
    const auto now = Clock::now();
    if (at > now) {
      timer.expires_at(at);
      auto [ec] = co_await timer.async_wait(async::kTuple);
      // The turn is still released by Turn's destructor.
      if (ec) co_return Error::New("operation canceled");
    }
    // Fires once, on the first attempt, and only for a wait of at least 1 ms since Send began,
    // time in line included.
    if (attempt == 0 && events_.waited && Clock::now() - came >= milliseconds(1))
      events_.waited(target->scheme, std::chrono::duration_cast<milliseconds>(Clock::now() - came));
    // Each attempt gets its own Throttle, so only this reply's wait is read below.
    auto throttle = std::make_shared<http::Throttle>();
    err = co_await send_(url, message, params, http::DefaultClient().WithThrottle(throttle));
    // Recorded whatever the outcome, error or not.
    Sent(*target, Clock::now());
    if (err.ok() || !throttle->wait()) co_return err;
    if (events_.throttled) events_.throttled(target->scheme);
    // The next loop's Reserve and PausedUntil then wait out this pause.
    Pause(*target, Clock::now() + *throttle->wait());
  }
  // Reached only when every attempt was throttled; the last error is returned.
  co_return err;
}

}  // namespace brimlet::pace
