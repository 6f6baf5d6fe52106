#pragma once

#include <string>

#include "base/error.hpp"

namespace brimlet::cli {

// The configuration keys of the service that scheme names, as a readable listing.
Result<std::string> Docs(const std::string& scheme);

}  // namespace brimlet::cli
