#pragma once
// Every time format the system writes.

#include <chrono>
#include <string>

namespace brimlet::clock {

// Local RFC 3339 with up to nine fraction digits, trailing zeros dropped ("Z" for UTC).
std::string RFC3339Nano(std::chrono::system_clock::time_point t);
// UTC, whole seconds: "2024-05-01T12:00:00Z".
std::string RFC3339UTC(std::chrono::system_clock::time_point t);
// The Internet message format's date-time in local time: "Tue, 03 Mar 2026 14:05:09 +0100".
std::string MailDate(std::chrono::system_clock::time_point t);
// The time of day in local time: "14:05:09".
std::string TimeOfDay(std::chrono::system_clock::time_point t);

}  // namespace brimlet::clock
