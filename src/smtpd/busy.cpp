#include "smtpd/busy.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace brimlet::smtp::server {

BusyMeter::BusyMeter() : last_at_(Clock::now()), last_busy_(BusyNanos()) {}

long long BusyMeter::BusyNanos() {
  if (schedstat_) {
    // "<ns on a CPU> <ns waiting on a run queue> <time slices>"; opened each time so that
    // the meter holds no descriptor between samples.
    char buf[96];
    ssize_t n = -1;
    if (int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC); fd >= 0) {
      n = ::read(fd, buf, sizeof buf - 1);
      ::close(fd);
    }
    long long run = 0, wait = 0;
    if (n > 0) {
      buf[n] = '\0';
      if (std::sscanf(buf, "%lld %lld", &run, &wait) == 2) return run + wait;
    }
    schedstat_ = false;
  }
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

unsigned BusyMeter::Sample(Clock::time_point now, Clock::duration min_gap) {
  const auto wall = now - last_at_;
  if (wall < min_gap || wall.count() <= 0) return share_;
  const long long busy = BusyNanos();
  const long long wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count();
  share_ = static_cast<unsigned>(std::clamp((busy - last_busy_) * 1000 / std::max(wall_ns, 1LL), 0LL, 1000LL));
  last_at_ = now;
  last_busy_ = busy;
  return share_;
}

}  // namespace brimlet::smtp::server
