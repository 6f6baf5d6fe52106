#pragma once
// Durations as text: decimal numbers, each with a unit, as in "300ms", "1.5h"
// or "2h45m". Units: ns, us (or µs), ms, s, m, h.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace brimlet {

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// The shortest such text: "2s", "1m30s", "10m0s", "1h30m0s", "5ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace brimlet
