#include <atomic>
#include <chrono>
#include <future>
#include <latch>

#include <gtest/gtest.h>

#include "smtp/server/worker_pool.hpp"

namespace brimlet::smtp::server {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, BlockedTasksNeverHoldBackOthers) {
  WorkerPool pool;
  constexpr int kTasks = 64;
  std::atomic<int> done{0};
  for (int round = 0; round < 3; ++round) {
    std::latch running(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      pool.Submit([&] {
        running.count_down();
        // Each task only ends once every task of the round runs at the same time.
        running.wait();
        ++done;
      });
    }
    auto until = std::chrono::steady_clock::now() + 20s;
    while (done < kTasks * (round + 1) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(done, kTasks * (round + 1));
  }
  EXPECT_LE(pool.Size(), static_cast<std::size_t>(3 * kTasks));
}

TEST(WorkerPool, IdleWorkersAreReusedAndEnd) {
  WorkerPool pool(100ms);
  for (int i = 0; i < 50; ++i) {
    std::promise<void> ran;
    pool.Submit([&] { ran.set_value(); });
    ran.get_future().wait();
  }
  EXPECT_LE(pool.Size(), 10u);
  std::this_thread::sleep_for(1s);
  std::promise<void> ran;
  pool.Submit([&] { ran.set_value(); });
  ran.get_future().wait();
  EXPECT_EQ(pool.Size(), 1u);
}

}  // namespace
}  // namespace brimlet::smtp::server
