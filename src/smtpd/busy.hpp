#pragma once
// How busy an event loop's thread is: the share of time it wanted a CPU.

#include <chrono>

namespace brimlet::smtp::server {

// Made and sampled on the thread it measures. Running and waiting to run both count as
// busy, so a loop starved by other processes does not look idle.
class BusyMeter {
 public:
  using Clock = std::chrono::steady_clock;

  BusyMeter();

  // The busy share in thousandths over the time since the previous sample; samples
  // closer together than min_gap return the previous figure.
  unsigned Sample(Clock::time_point now, Clock::duration min_gap);

 private:
  // Nanoseconds this thread has run or waited to run since it started.
  long long BusyNanos();

  bool schedstat_ = true;  // whether the kernel keeps the thread's scheduler statistics
  Clock::time_point last_at_;
  long long last_busy_ = 0;
  unsigned share_ = 0;
};

}  // namespace brimlet::smtp::server
