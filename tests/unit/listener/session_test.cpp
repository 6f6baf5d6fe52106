#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "smtp/server/session.hpp"

namespace brimlet::smtp::server {
namespace {

using namespace std::chrono_literals;

class BufferReader final : public MessageReader {
 public:
  explicit BufferReader(Result<std::string> r) : r_(std::move(r)) {}
  Result<std::string> ReadAll() override { return r_; }

 private:
  Result<std::string> r_;
};

// Chunks the fake service took, and the index of the chunk that fails (-1: none).
struct FakeService {
  std::vector<std::string> sent;
  int fail_at = -1;
  std::chrono::milliseconds delay{0};  // each chunk takes this long

  Sender AsSender() {
    return [this](std::string_view, std::string_view message) -> asio::awaitable<Error> {
      if (delay.count() > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, delay);
        co_await t.async_wait(asio::use_awaitable);
      }
      if (static_cast<int>(sent.size()) == fail_at) co_return Error::New("boom");
      sent.emplace_back(message);
      co_return Error();
    };
  }
};

// Collects the JSON log lines written meanwhile.
class CapturedLog {
 public:
  CapturedLog() {
    file_ = std::tmpfile();
    log::SetOutputFd(fileno(file_));
  }
  ~CapturedLog() {
    log::SetOutputFd(1);
    std::fclose(file_);
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    std::rewind(file_);
    char line[4096];
    while (std::fgets(line, sizeof line, file_)) {
      std::string s(line);
      auto at = s.find("\"msg\":\"");
      if (at != std::string::npos) out.push_back(s.substr(at + 7, s.rfind('"') - at - 7));
    }
    return out;
  }

 private:
  std::FILE* file_;
};

Error RunData(Session& s, Result<std::string> message) {
  BufferReader reader(std::move(message));
  return async::RunSync(s.Data(reader));
}

TEST(RelaySession, ForwardsChunksInOrderAndStopsAtFirstFailure) {
  FakeService svc;
  RelayBackend backend("x://", svc.AsSender(), 10min);
  auto s = backend.NewSession("127.0.0.1:1");
  CapturedLog log;
  const std::string text = std::string(4000, 'a') + std::string(4000, 'b') + std::string(2000, 'c');
  EXPECT_FALSE(RunData(*s, text));
  EXPECT_EQ(svc.sent, (std::vector<std::string>{std::string(4000, 'a'), std::string(4000, 'b'),
                                                std::string(2000, 'c')}));

  svc.sent.clear();
  svc.fail_at = 1;
  EXPECT_EQ(RunData(*s, text).text(), "cannot forward message");
  EXPECT_EQ(svc.sent.size(), 1u);

  svc.sent.clear();
  EXPECT_FALSE(RunData(*s, std::string{}));
  EXPECT_TRUE(svc.sent.empty());

  EXPECT_EQ(RunData(*s, Fail("smtp: too long a line in input stream")).text(),
            "smtp: too long a line in input stream");
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Cannot forward message: boom"});
}

TEST(RelaySession, ForwardingPastItsDeadlineFails) {
  FakeService svc;
  svc.delay = 300ms;
  RelayBackend backend("x://", svc.AsSender(), 500ms);
  auto s = backend.NewSession("127.0.0.1:1");
  CapturedLog log;
  // One chunk fits in the deadline; the deadline holds for all chunks of a message together.
  EXPECT_FALSE(RunData(*s, "short"));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(RunData(*s, std::string(12000, 'x')).text(), "cannot forward message");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 900ms) << "the pending chunk is cancelled, not waited for";
  EXPECT_EQ(svc.sent.size(), 2u);  // "short" and the first chunk
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Cannot forward message: forwarding timed out after 500ms"});
}

TEST(RelaySession, ResetClearsEnvelope) {
  FakeService svc;
  RelayBackend backend("x://", svc.AsSender(), 10min);
  RelaySession s(backend);
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(s.Mail("a@b", {}));
    ASSERT_FALSE(s.Rcpt("c@d", {}));
    s.Reset();
  }
  EXPECT_TRUE(s.rcpt().empty());
  EXPECT_TRUE(s.from().empty());
}

}  // namespace
}  // namespace brimlet::smtp::server
