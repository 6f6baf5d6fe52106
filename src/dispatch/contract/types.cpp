#include "dispatch/contract/types.hpp"

#include "base/async.hpp"

namespace brimlet::types {

std::string_view String(MessageLevel level) {
  switch (level) {
    case MessageLevel::Debug: return "Debug";
    case MessageLevel::Info: return "Info";
    case MessageLevel::Warning: return "Warning";
    case MessageLevel::Error: return "Error";
    default: return "Unknown";
  }
}

Error Service::Configure(const url::URL& configURL, LoggerPtr logger) {
  return async::RunSync(Initialize(configURL, std::move(logger)));
}

}  // namespace brimlet::types
