#pragma once
// The log of clients refused for their address: each address once, the first few of a
// minute on a line each and the rest of that minute as one count, so that clients from
// ever new addresses cannot fill the log. Used from one thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace brimlet::smtp::server {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kLinesPerMinute = 5;

  // warn writes one log line; line, when given, writes an address's own line instead of
  // "Refused connection from ...".
  explicit RefusalLog(std::function<void(std::string_view)> warn,
                      std::function<void(const std::string& who)> line = nullptr)
      : warn_(std::move(warn)), line_(std::move(line)) {}

  // A client from who was refused.
  void Refused(const std::string& who, Clock::time_point now);
  // Writes the count of a minute that is over; called every so often.
  void Tick(Clock::time_point now);

 private:
  static constexpr std::size_t kRemembered = 4096;  // addresses kept as logged; then the memory starts over

  std::function<void(std::string_view)> warn_;
  std::function<void(const std::string&)> line_;
  std::unordered_set<std::string> logged_;
  bool open_ = false;  // a minute of lines is under way
  Clock::time_point ends_;
  std::size_t lines_ = 0;  // written in this minute
  std::size_t more_ = 0;   // addresses of this minute not written
};

}  // namespace brimlet::smtp::server
