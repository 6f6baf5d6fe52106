#pragma once
// Pacing: requests to one target (one notification URL) go one at a time, in the order they
// came, so as to stay within the rate its service documents, or the URL's own "pace=N/PERIOD";
// a throttled reply (429, or 503 with Retry-After) pauses the whole target for as long as it
// asks, and the request is tried again before any that came after it. A waiting request holds a
// timer on its caller's loop, no thread.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "dispatch/contract/types.hpp"
#include "lib/http.hpp"

namespace brimlet::pace {

// At most count requests in any period; with bucket, count at once and then one per period.
struct Rate {
  int count = 0;
  std::chrono::milliseconds period{0};
  bool bucket = false;
  bool operator==(const Rate&) const = default;
};

// "5/2s": count and period; nullopt when it does not read.
std::optional<Rate> ParseRate(std::string_view text);
// The rates a notification URL is paced at: its own pace key, else its service's documented
// rate; none for a service without one (or one that is self-hosted).
std::vector<Rate> RatesOf(std::string_view rawURL);

// The URL without its pace key, which is the relay's, not the service's; rawURL itself when it has none.
std::string WithoutPace(std::string_view rawURL);
// The pace key's value when the URL has one that does not read, as an error.
Error CheckPace(std::string_view rawURL);

// How many times a throttled request is tried again.
inline constexpr int kRetries = 5;

// What the pacer tells about waits, for the metrics and the message log.
struct Events {
  std::function<void(std::string_view scheme, std::chrono::milliseconds waited)> waited;
  std::function<void(std::string_view scheme)> throttled;
};

class Pacer {
 public:
  using SendFn = std::function<asio::awaitable<Error>(std::string url, std::string message, types::Params params,
                                                      http::Client client)>;
  // send is brimlet::Send, or a stand-in in tests.
  explicit Pacer(SendFn send, Events events = {});

  // Sends message in the target's turn; a throttled reply pauses the target and the message is
  // tried again, kRetries times at most, before its error is returned. Other errors return at once.
  asio::awaitable<Error> Send(std::string url, std::string message, types::Params params);

 private:
  struct Target;
  class Turn;
  std::shared_ptr<Target> TargetOf(const std::string& url);
  // Waits until every request that came to target before has gone; false when cancelled meanwhile.
  asio::awaitable<bool> Enter(const std::shared_ptr<Target>& target);
  // Hands the target to the next in line.
  void Leave(const std::shared_ptr<Target>& target);
  // When the next request to target may go, reserved for the caller.
  std::chrono::steady_clock::time_point Reserve(Target& target);
  // The reserved request's reply came at done: the rate's windows count from then, as the
  // service's do from when the request reached it.
  void Sent(Target& target, std::chrono::steady_clock::time_point done);
  void Pause(Target& target, std::chrono::steady_clock::time_point until);
  std::chrono::steady_clock::time_point PausedUntil(Target& target);

  SendFn send_;
  Events events_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Target>, std::less<>> targets_;
};

}  // namespace brimlet::pace
