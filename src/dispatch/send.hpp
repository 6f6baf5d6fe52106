#pragma once
// The dispatcher's single entry point.

#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "dispatch/contract/types.hpp"
#include "lib/http.hpp"

namespace brimlet {

// Builds the service that rawURL names and delivers message with it.
asio::awaitable<Error> Send(std::string_view rawURL, std::string_view message);
// The same with parameters for the service (a title, say).
asio::awaitable<Error> Send(std::string_view rawURL, std::string_view message, types::Params params);
// The same with the HTTP requests going through client (one that watches for throttling, say).
asio::awaitable<Error> Send(std::string_view rawURL, std::string_view message, types::Params params,
                            http::Client client);

// Builds the service that rawURL names and reads its configuration from the URL, making no
// request: the service's own error when the URL cannot work, else none. Never waits on the network.
Error Check(std::string_view rawURL);

// What the target rawURL describes takes besides the text (a title as a parameter, say),
// read from the URL alone; nothing for a URL that does not name a service.
types::Takes TakesOf(std::string_view rawURL);

}  // namespace brimlet
