#include "smtpd/refusals.hpp"

#include <fmt/format.h>

namespace brimlet::smtp::server {

void RefusalLog::Refused(const std::string& who, Clock::time_point now) {
  if (logged_.size() >= kRemembered) logged_.clear();
  if (!logged_.insert(who).second) return;
  Tick(now);
  if (!open_) {
    open_ = true;
    ends_ = now + std::chrono::minutes(1);
    lines_ = more_ = 0;
  }
  if (lines_ < kLinesPerMinute) {
    ++lines_;
    if (line_) line_(who);
    else warn_("Refused connection from " + who + ": address not allowed");
  } else {
    ++more_;
  }
}

void RefusalLog::Tick(Clock::time_point now) {
  if (!open_ || now < ends_) return;
  open_ = false;
  if (more_ > 0) warn_(fmt::format("Refused connections from {} more addresses not allowed in the last minute", more_));
}

}  // namespace brimlet::smtp::server
