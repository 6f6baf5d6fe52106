#pragma once
// Work that waits on the network is an asio::awaitable on the caller's executor. The
// command-line tool and the tests run one such task to completion on a private loop.

#include <exception>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

namespace brimlet::async {

template <class T>
using Task = asio::awaitable<T>;

// Runs task on a loop of its own until it finishes; an exception it throws is rethrown here.
template <class T>
T RunSync(asio::awaitable<T> task) {
  asio::io_context loop;
  std::optional<T> out;
  std::exception_ptr thrown;
  asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T value) {
    thrown = e;
    if (!e) out.emplace(std::move(value));
  });
  loop.run();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*out);
}

}  // namespace brimlet::async
