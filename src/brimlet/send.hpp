#pragma once
// The dispatcher's single entry point.

#include <string_view>

#include "base/error.hpp"

namespace brimlet {

// Builds the service that rawURL names and delivers message with it.
Error Send(std::string_view rawURL, std::string_view message);

}  // namespace brimlet
