#pragma once
// The one logger the tests capture lines with.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/contract/types.hpp"

namespace brimlet::testpeers {

// Collects what is logged; safe to share between threads.
class CaptureLogger final : public types::StdLogger {
 public:
  void Print(std::string_view text) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(text);
    changed_.notify_all();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits until count lines starting with prefix were logged.
  bool WaitFor(std::string_view prefix, int count = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
      int n = 0;
      for (const auto& line : lines_) n += line.starts_with(prefix);
      return n >= count;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace brimlet::testpeers
