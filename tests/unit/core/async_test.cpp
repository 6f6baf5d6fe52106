#include "base/async.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace brimlet::async {
namespace {

// A task that leaves a wait behind, as the HTTP client does on a connection it keeps:
// running it still returns once the task is done.
TEST(RunSync, ReturnsWhenTheTaskEndsThoughAWaitIsLeft) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  auto task = [fd = pair[0]]() -> asio::awaitable<int> {
    auto d = std::make_shared<asio::posix::stream_descriptor>(co_await asio::this_coro::executor, ::dup(fd));
    d->async_wait(asio::posix::descriptor_base::wait_read, [d](asio::error_code) {});
    co_return 7;
  };
  EXPECT_EQ(RunSync(task()), 7);
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace brimlet::async
