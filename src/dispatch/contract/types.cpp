/*
 * Text forms of the level and priority enums, priority parsing, and the default
 * Service::Configure, which runs Initialize synchronously.
 */
#include "dispatch/contract/types.hpp"

#include "base/async.hpp"
#include "base/text.hpp"

namespace brimlet::types {

std::string_view String(MessageLevel level) {
  switch (level) {
    case MessageLevel::Debug: return "Debug";
    case MessageLevel::Info: return "Info";
    case MessageLevel::Warning: return "Warning";
    case MessageLevel::Error: return "Error";
    // Any value outside the enumerators, such as one made by a cast, prints as Unknown.
    default: return "Unknown";
  }
}

std::string_view String(Priority priority) {
  switch (priority) {
    case Priority::Low: return "low";
    case Priority::High: return "high";
    // Normal and any value outside the enumerators both print as normal.
    default: return "normal";
  }
}

std::optional<Priority> ParsePriority(std::string_view name) {
  // Parsing compares against String's output case-insensitively, so "HIGH" gives High and "medium"
  // gives nullopt.
  for (Priority p : {Priority::Low, Priority::Normal, Priority::High}) {
    if (text::EqualFold(name, String(p))) return p;
  }
  return std::nullopt;
}

Error Service::Configure(const url::URL& configURL, LoggerPtr logger) {
  // Runs the awaitable from Initialize through async::RunSync and returns its Error, so whatever
  // Initialize does, requests included, also happens during this check.
  return async::RunSync(Initialize(configURL, std::move(logger)));
}

}  // namespace brimlet::types
