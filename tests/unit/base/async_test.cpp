/*
 * Checks that OffLoop runs its function on another thread, that the io_context keeps handling
 * other work meanwhile, and that the awaiting coroutine resumes on the loop thread with the
 * function's result.
 */
#include "base/async.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace brimlet::async {
namespace {

using namespace std::chrono_literals;

TEST(OffLoop, RunsOnAWorkerWhileTheLoopServesAndResumesOnTheLoop) {
  asio::io_context loop;
  const auto loopThread = std::this_thread::get_id();
  std::atomic<bool> timerFired{false};
  std::thread::id ranOn, resumedOn;
  bool timerFiredBeforeResult = false;
  int result = 0;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        result = co_await OffLoop([&] {
          ranOn = std::this_thread::get_id();
          // Busy until the loop has shown that it goes on serving meanwhile.
          const auto until = std::chrono::steady_clock::now() + 5s;
          while (!timerFired && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
          return 42;
        });
        resumedOn = std::this_thread::get_id();
        timerFiredBeforeResult = timerFired;
      },
      asio::detached);
  // This timer proves the loop keeps serving. The worker spins until the timer fires, giving up
  // after 5 s. If the loop were blocked the timer could not fire before the worker returned, and
  // timerFiredBeforeResult would stay false.
  asio::steady_timer timer(loop, 20ms);
  timer.async_wait([&](asio::error_code) { timerFired = true; });
  // run returns once the coroutine has finished and the timer has fired, since nothing else is
  // queued.
  loop.run();
  EXPECT_EQ(result, 42);
  EXPECT_NE(ranOn, loopThread);
  EXPECT_EQ(resumedOn, loopThread);
  EXPECT_TRUE(timerFiredBeforeResult);
}

}  // namespace
}  // namespace brimlet::async
