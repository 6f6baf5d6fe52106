/*
 * Keeps, under one mutex, a record per client address of recent failure times, logins in progress
 * and which login holds the address's turn to check a password. Begin reserves a slot by raising
 * pending. The Attempt it returns awaits Turn and finally calls Failed or Release, or its
 * destructor does. Either way End runs: it lowers pending, hands the turn on through PassTurn and,
 * for a failure, stores the time in the ring and builds log lines. Lines are gathered under the
 * lock and written by Emit only after it is released, so a slow sink never holds the lock.
 */
#include "access/failed_logins.hpp"
#include "base/async.hpp"

#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"

namespace brimlet::access {

namespace {

using Key = std::array<unsigned char, 16>;
// IPv4 clients and IPv4-mapped IPv6 ones share one key.
Key KeyOf(const asio::ip::address& address) {
  if (address.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
  return address.to_v6().to_bytes();
}

asio::ip::address AddressOf(const Key& key) {
  const asio::ip::address_v6 v6(key);
  // Undoes KeyOf, so log lines show an IPv4 client in dotted form rather than as a mapped IPv6
  // address.
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  return v6;
}

}  // namespace

FailedLogins::FailedLogins() : FailedLogins(Limits{}) {}

FailedLogins::FailedLogins(Limits limits, Sink warn)
    : limits_(limits), warn_(warn ? std::move(warn) : Sink([](std::string_view line) { log::Warn(line); })) {}

std::size_t FailedLogins::KeyHash::operator()(const Key& k) const noexcept {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

int FailedLogins::Recent(Entry& e, Clock::time_point now) const {
  // The ring holds failures in the order they were recorded, so the scan stops at the first one
  // still inside the window. With a 10 minute window, failures at 0 and 5 minutes and now at 12,
  // only the first is dropped and count becomes 1.
  while (e.count > 0 && now - e.failures[e.next] >= limits_.window) {
    e.next = (e.next + 1) % kMaxFailures;
    --e.count;
  }
  return e.count;
}

std::string FailedLogins::Summary(const Key& key, int n) {
  return fmt::format("Login failed {} more {} from {}", n, n == 1 ? "time" : "times", AddressOf(key).to_string());
}

void FailedLogins::MakeRoom(Clock::time_point now, std::vector<std::string>& lines) {
  // Nothing happens until the map is full; the first pass drops idle entries, logging any count
  // still unlogged so it is not lost.
  if (entries_.size() < limits_.max_addresses) return;
  auto drop = [&](auto it) {
    if (it->second.unlogged > 0) lines.push_back(Summary(it->first, it->second.unlogged));
    return entries_.erase(it);
  };
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = Recent(it->second, now) == 0 && it->second.pending == 0 ? drop(it) : std::next(it);
  }
  if (entries_.size() < limits_.max_addresses) return;
  // Then the one with the fewest failures, so that an address shut out stays shut out.
  auto victim = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const Entry& e = it->second;
    // An entry with a login in progress is never picked, since Turn and End look its key up with
    // at(). Ties on count go to the least recently used. If every entry is pending, nothing is
    // dropped and the map grows past max_addresses.
    if (e.pending == 0 && (victim == entries_.end() || std::pair(e.count, e.used) <
                                                           std::pair(victim->second.count, victim->second.used)))
      victim = it;
  }
  if (victim != entries_.end()) drop(victim);
}

FailedLogins::Attempt FailedLogins::Begin(const asio::ip::address& address, Clock::time_point now) {
  Attempt attempt;
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    const Key key = KeyOf(address);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      // Room is made before the new key is added, so the new key cannot be the one dropped.
      MakeRoom(now, lines);
      it = entries_.emplace(key, Entry{}).first;
    }
    Entry& e = it->second;
    e.used = now;
    // Logins in progress count as failures: with 8 recent failures and 2 pending, 8 + 2 is not
    // below 10, so a third gets an Attempt with no owner and takes no slot.
    if (Recent(e, now) + e.pending < kMaxFailures) {
      ++e.pending;
      attempt.owner_ = this;
      attempt.key_ = key;
    }
  }
  Emit(lines);
  return attempt;
}

void FailedLogins::PassTurn(Entry& e) {
  if (e.waiting.empty()) {
    e.taken = false;
    return;
  }
  auto next = std::move(e.waiting.front());
  e.waiting.pop_front();
  // granted is set under the lock before the timer fires, so the woken Turn can tell a handoff
  // from a cancelled wait.
  next->granted = true;
  // Run on the waiter's own loop; a wait that has not started yet then ends at once.
  asio::post(next->timer.get_executor(), [next] { next->timer.expires_at(Clock::time_point::min()); });
}

asio::awaitable<void> FailedLogins::Attempt::Turn() {
  // A refused attempt, or one that already holds the turn, returns at once.
  if (owner_ == nullptr || turn_) co_return;
  // The timer is bound to this coroutine's executor, so PassTurn posts the wake-up onto the
  // waiter's own loop.
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(owner_->mutex_);
    Entry& e = owner_->entries_.at(key_);  // kept while a login from it is in progress
    if (e.taken) {
      e.waiting.push_back(waiter);
      waiter_ = waiter;
    } else {
      e.taken = true;
      turn_ = true;
    }
  }
  if (turn_) co_return;
  (void)co_await waiter->timer.async_wait(async::kTuple);
  // The lock is taken again after waking, because granted and the queue are only read and changed
  // under it.
  std::lock_guard lock(owner_->mutex_);
  if (waiter->granted) {
    turn_ = true;
  } else {  // cancelled from outside: the check goes ahead without the turn
    std::erase(owner_->entries_.at(key_).waiting, waiter);
  }
  waiter_.reset();
}

void FailedLogins::End(Attempt& a, bool failed, std::string_view user, std::string_view remote,
                       Clock::time_point now) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    // at() finds the entry because a pending login keeps MakeRoom from dropping it.
    Entry& e = entries_.at(a.key_);
    --e.pending;
    // End can come while Turn is still waiting: if the turn was already granted it is passed
    // straight on, otherwise the waiter leaves the queue.
    if (a.waiter_) {
      if (a.waiter_->granted) {
        PassTurn(e);
      } else {
        std::erase(e.waiting, a.waiter_);
      }
      a.waiter_.reset();
    } else if (a.turn_) {
      PassTurn(e);
    }
    a.turn_ = false;
    if (!failed) return;
    e.used = now;
    // Keeps count at most kMaxFailures by dropping the oldest before the new time is appended.
    if (Recent(e, now) == kMaxFailures) {
      e.next = (e.next + 1) % kMaxFailures;
      --e.count;
    }
    // The new time goes in the slot after the newest: with next 3 and count 4 it lands in slot 7.
    e.failures[(e.next + e.count) % kMaxFailures] = now;
    ++e.count;
    // minute_end starts at the clock's epoch, so an address's first failure is logged in full;
    // later ones before minute_end are only counted.
    if (now >= e.minute_end) {
      if (e.unlogged > 0) lines.push_back(Summary(a.key_, e.unlogged));
      e.unlogged = 0;
      lines.push_back(fmt::format("Login failed for {} from {}", text::Quote(user), remote));
      e.minute_end = now + limits_.log_every;
    } else {
      ++e.unlogged;
    }
    // Reaching kMaxFailures flushes the count and logs the shut-out at once, without waiting for
    // log_every to pass.
    if (e.count == kMaxFailures) {
      if (e.unlogged > 0) lines.push_back(Summary(a.key_, e.unlogged));
      e.unlogged = 0;
      lines.push_back(fmt::format("Too many failed logins from {}: its logins are refused for up to {}",
                                  AddressOf(a.key_).to_string(),
                                  std::chrono::duration_cast<std::chrono::seconds>(limits_.window)));
    }
  }
  Emit(lines);
}

void FailedLogins::Emit(const std::vector<std::string>& lines) const {
  for (const auto& line : lines) warn_(line);
}

std::size_t FailedLogins::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void FailedLogins::Attempt::Failed(std::string_view user, std::string_view remote, Clock::time_point now) {
  // exchange clears owner_ first, so End runs at most once per Attempt and the destructor's
  // Release then does nothing.
  if (auto* owner = std::exchange(owner_, nullptr)) owner->End(*this, true, user, remote, now);
}

void FailedLogins::Attempt::Release() {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->End(*this, false, {}, {}, Clock::now());
}

}  // namespace brimlet::access
