#pragma once
// The dispatcher's single entry point.

#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.hpp"

namespace brimlet {

// Builds the service that rawURL names and delivers message with it.
asio::awaitable<Error> Send(std::string_view rawURL, std::string_view message);

}  // namespace brimlet
