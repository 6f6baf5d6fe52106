// The wait after failed accepts that every listening loop shares.

#include <cerrno>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include <asio/error_code.hpp>
#include <asio/this_coro.hpp>

#include "base/async.hpp"
#include "lib/accept.hpp"

namespace brimlet::accept {
namespace {

using namespace std::chrono_literals;

// As asio reports them.
std::error_code Errno(int e) { return {e, asio::system_category()}; }

TEST(AcceptBackoff, TemporaryFailuresWaitDoublingUpToASecond) {
  struct Case {
    int error;
    bool temporary;
  };
  for (const Case c : {Case{EMFILE, true}, {ENFILE, true}, {ENOBUFS, true}, {ENOMEM, true}, {ECONNABORTED, true},
                       {EPROTO, true}, {EBADF, false}, {EINVAL, false}, {ENOTSOCK, false}}) {
    EXPECT_EQ(IsTemporary(Errno(c.error)), c.temporary) << c.error;
  }
  EXPECT_TRUE(IsOutOfDescriptors(Errno(EMFILE)));
  EXPECT_FALSE(IsOutOfDescriptors(Errno(ENOMEM)));

  std::vector<std::chrono::milliseconds> waits;
  const auto started = std::chrono::steady_clock::now();
  const bool gave_up = async::RunSync([&]() -> asio::awaitable<bool> {
    Backoff backoff(co_await asio::this_coro::executor);
    auto report = [&](std::chrono::milliseconds d) { waits.push_back(d); };
    for (int i = 0; i < 3; ++i) co_await backoff.After(Errno(EMFILE), report);
    const bool waited = co_await backoff.After(Errno(EBADF), report);
    for (int i = 0; i < 7; ++i) co_await backoff.After(Errno(ENFILE), report);
    co_return !waited;
  }());
  EXPECT_TRUE(gave_up);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{5ms, 10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms,
                                                            1000ms, 1000ms}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3275ms);
}

}  // namespace
}  // namespace brimlet::accept
