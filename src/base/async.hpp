#pragma once
// Work that waits on the network is an asio::awaitable on the caller's executor. The
// command-line tool and the tests run one such task to completion on a private loop.
// CPU work that would hold up an event loop (a password hash, decoding a message) runs on
// a few shared worker threads instead, and the caller resumes on its own executor.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace brimlet::async {

template <class T>
using Task = asio::awaitable<T>;

// Completion token for an awaited operation whose error comes back as a value, not a throw.
inline constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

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

// Runs work on the caller's executor against a deadline limit from now: whichever ends
// first cancels the other. Work's result, or nullopt when the time ran out; an exception
// work throws comes out here. For awaitable<void> the answer is whether work finished.
template <class T>
asio::awaitable<std::optional<T>> Within(asio::awaitable<T> work, std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex, limit);
  auto [order, fault, out, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(work), asio::experimental::deferred),
          deadline.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) co_return std::nullopt;
  if (fault) std::rethrow_exception(fault);
  co_return std::move(out);
}

inline asio::awaitable<bool> Within(asio::awaitable<void> work, std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex, limit);
  auto [order, fault, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(work), asio::experimental::deferred),
          deadline.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) co_return false;
  if (fault) std::rethrow_exception(fault);
  co_return true;
}

// A value handed from any thread to a coroutine that waits for it on its own loop, holding no
// thread meanwhile. Made on the waiter's loop; whoever hands the value over shares it.
template <class T>
class Handoff {
 public:
  explicit Handoff(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

  // From any thread: the value reaches the waiter on its loop; when the waiter has stopped
  // waiting, gone runs there instead.
  static void Post(const std::shared_ptr<Handoff>& to, T value, std::function<void()> gone = {}) {
    asio::post(to->timer_.get_executor(), [to, value = std::move(value), gone = std::move(gone)]() mutable {
      if (to->gone_) {
        if (gone) gone();
        return;
      }
      to->value_ = std::move(value);
      to->timer_.cancel();
    });
  }

  // On the waiter's loop: the value, or nullopt when the wait was cancelled first.
  asio::awaitable<std::optional<T>> Wait() {
    // Plain statements around each co_await: g++ 12 miscompiles one inside && or a braced temporary.
    while (!value_) {
      co_await timer_.async_wait(kTuple);
      if (value_) break;
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        gone_ = true;
        co_return std::nullopt;
      }
    }
    std::optional<T> out = std::move(value_);
    co_return out;
  }

 private:
  asio::steady_timer timer_;
  std::optional<T> value_;
  bool gone_ = false;
};

// The shared worker threads (two), made on first use.
asio::thread_pool& Workers();

// Runs fn() on the workers while the caller waits without blocking its loop, then resumes
// the caller on its own executor with the result. The caller's references stay valid
// meanwhile: its frame waits for the result.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> OffLoop(F fn) {
  using R = std::invoke_result_t<F&>;
  auto home = co_await asio::this_coro::executor;
  R out = co_await asio::co_spawn(
      Workers(), [&]() -> asio::awaitable<R> { co_return fn(); }, asio::use_awaitable);
  co_await asio::post(home, asio::use_awaitable);
  co_return out;
}

}  // namespace brimlet::async
