#pragma once
// Logins per client address, shared by every event loop. An address with kMaxFailures
// failures within the window gets no further password check until the oldest of them is
// older than the window; a login in progress counts as a failure until it ends, so
// parallel connections gain nothing. One address has one password check at a time, the
// others wait their turn, so that it cannot fill the checking threads. Failures are
// logged once a minute per address: the first as it comes, the rest as a count with the
// next failure after the minute, or at once when the address is shut out. The record
// holds max_addresses addresses (those with the fewest failures, then the least recently
// used, make room; one with a login in progress stays) and is internally locked.

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>

namespace brimlet::access {

class FailedLogins {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxFailures = 10;

  struct Limits {
    Clock::duration window = std::chrono::minutes(10);
    Clock::duration log_every = std::chrono::minutes(1);
    std::size_t max_addresses = 4096;
  };
  using Sink = std::function<void(std::string_view line)>;

  // Lines go to the JSON log at WARN unless another sink is given.
  FailedLogins();
  explicit FailedLogins(Limits limits, Sink warn = {});
  FailedLogins(const FailedLogins&) = delete;
  FailedLogins& operator=(const FailedLogins&) = delete;

 private:
  using Key = std::array<unsigned char, 16>;
  // A login waiting for its address's turn; its timer is cancelled when the turn comes.
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : timer(ex, Clock::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
  };

 public:
  // One login from one address, from before its password check to the answer.
  class Attempt {
   public:
    Attempt() = default;
    Attempt(Attempt&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), key_(o.key_), waiter_(std::move(o.waiter_)),
          turn_(std::exchange(o.turn_, false)) {}
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt() { Release(); }

    // False: the address is shut out (or its other logins in progress use its last chances); answer 454.
    explicit operator bool() const { return owner_ != nullptr; }
    // Waits until no other password check from the address runs; then this one may.
    asio::awaitable<void> Turn();
    // The password did not match: recorded and logged (user and remote "host:port"; never a password).
    void Failed(std::string_view user, std::string_view remote, Clock::time_point now = Clock::now());
    // The login succeeded or was not checked: nothing is recorded.
    void Release();

   private:
    friend class FailedLogins;
    FailedLogins* owner_ = nullptr;
    Key key_{};
    std::shared_ptr<Waiter> waiter_;  // while waiting for the turn
    bool turn_ = false;               // holds the address's turn
  };

  // Starts a login from address, unless the address is shut out.
  Attempt Begin(const asio::ip::address& address, Clock::time_point now = Clock::now());

  // Addresses on record (for tests).
  std::size_t size() const;

 private:
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Entry {
    std::array<Clock::time_point, kMaxFailures> failures{};  // a ring, the oldest at next
    int count = 0;                                           // failures on record, at most kMaxFailures
    int next = 0;
    int pending = 0;     // logins begun and not yet ended
    bool taken = false;  // a check from the address holds the turn
    std::deque<std::shared_ptr<Waiter>> waiting;
    int unlogged = 0;                // failures since the last line
    Clock::time_point minute_end{};  // until then failures are only counted
    Clock::time_point used{};
  };

  // Failures within the window as of now; older ones are forgotten.
  int Recent(Entry& e, Clock::time_point now) const;
  // Makes room for one more address.
  void MakeRoom(Clock::time_point now, std::vector<std::string>& lines);
  void End(Attempt& a, bool failed, std::string_view user, std::string_view remote, Clock::time_point now);
  // Gives the address's turn to the next waiting login, or frees it.
  static void PassTurn(Entry& e);
  void Emit(const std::vector<std::string>& lines) const;
  static std::string Summary(const Key& key, int n);

  const Limits limits_;
  const Sink warn_;
  mutable std::mutex mutex_;
  std::unordered_map<Key, Entry, KeyHash> entries_;
};

}  // namespace brimlet::access
