#pragma once
// What a service says when it is sent too much: a 429 (or a 503 with Retry-After) and how long
// to wait, from the Retry-After header (seconds or an HTTP date) or, in the body, the
// "retry_after" of Discord or the "parameters.retry_after" of Telegram.

#include <chrono>
#include <optional>

namespace brimlet::http {

struct Response;

// The wait a reply asks for: set for a 429, and for a 503 that says how long; a 429 that does
// not say asks for one second.
std::optional<std::chrono::milliseconds> RetryAfter(const Response& reply,
                                                    std::chrono::system_clock::time_point now);

// Filled in by a client that watches for throttling (Client::WithThrottle): the longest wait
// asked by the replies of one send. Used by one coroutine at a time.
class Throttle {
 public:
  void Record(std::chrono::milliseconds wait) {
    if (!wait_ || wait > *wait_) wait_ = wait;
  }
  // Set when some reply was a 429 (or a 503 with Retry-After).
  std::optional<std::chrono::milliseconds> wait() const { return wait_; }
  void Reset() { wait_.reset(); }

 private:
  std::optional<std::chrono::milliseconds> wait_;
};

}  // namespace brimlet::http
