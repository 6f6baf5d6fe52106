#include "dispatch/contract/types.hpp"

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

}  // namespace brimlet::types
