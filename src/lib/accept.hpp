#pragma once
// What every listening loop does when accept fails: a shortage of descriptors or memory,
// or a client that left before it was taken, is waited out with a doubling delay; any
// other failure will not pass.

#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>

#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "base/error.hpp"

namespace brimlet::accept {

// Opens acceptor listening at addr, "host:port", non-blocking. An empty host is every
// interface: one IPv6 socket that takes IPv4 too, else IPv4 alone. Errors read
// "listen tcp ADDR: STEP: reason".
Error Listen(asio::ip::tcp::acceptor& acceptor, std::string_view addr);

// A socket error as the listening loops' log lines and errors word it: the system's
// message with its first letter lower case ("too many open files").
std::string Reason(const std::error_code& ec);

// Whether a failed accept is worth trying again after a while.
bool IsTemporary(const std::error_code& ec);
// Whether it failed for want of a descriptor, in the process or in the system.
bool IsOutOfDescriptors(const std::error_code& ec);

// The process's descriptors as its listeners take them. Accepts share it; a listener that
// frees a descriptor it held back in order to take one client holds it alone, so that no
// other accept takes the freed descriptor in between.
class DescriptorGate {
 public:
  std::shared_lock<std::shared_mutex> Share() { return std::shared_lock(mutex_); }
  std::unique_lock<std::shared_mutex> Alone() { return std::unique_lock(mutex_); }

 private:
  std::shared_mutex mutex_;
};

// The waits between failed accepts of one listening socket: 5 ms after the first failure,
// doubling up to 1 s.
class Backoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kMost{1000};

  explicit Backoff(const asio::any_io_executor& ex) : timer_(ex) {}

  // After a failed accept: false when ec will not pass; else tells report how long it
  // waits, waits that long and returns true.
  asio::awaitable<bool> After(const std::error_code& ec,
                              const std::function<void(std::chrono::milliseconds)>& report = nullptr);
  // Ends a wait under way at once.
  void Cancel() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace brimlet::accept
