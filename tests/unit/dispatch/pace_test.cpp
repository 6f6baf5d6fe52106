// Pacing and throttled replies, against the real dispatcher and an HTTP peer on 127.0.0.1.
#include "dispatch/pace/pace.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "base/async.hpp"
#include "dispatch/send.hpp"
#include "peers/service_peer.hpp"

namespace brimlet::pace {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Server = testpeers::ServicePeer;

TEST(Pace, RatesFromTheURLOrTheService) {
  struct Case {
    const char* url;
    std::vector<Rate> rates;
  };
  const Case cases[] = {
      {"discord://t@1", {{5, 2s}}},
      {"telegram://1:t@telegram?chats=1", {{1, 1s}, {20, 60s}}},
      {"slack://hook:a-b-c@webhook", {{1, 1s}}},
      {"ntfy://ntfy.sh/topic", {{60, 5s, true}}},
      {"ntfy://my.server/topic", {}},  // self-hosted: its rate is unknown
      {"gotify://host/token", {}},
      {"generic://host/x?pace=10/1m", {{10, 60s}}},
      {"discord://t@1?pace=1/s", {{1, 1s}}},
      {"generic://host/x?pace=0/1s", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(RatesOf(c.url), c.rates) << c.url;
  for (const char* bad : {"5", "/2s", "a/2s", "5/0s", "5/-1s", "5/2x"}) EXPECT_FALSE(ParseRate(bad)) << bad;
  // The key is the relay's: the service never sees it, and a bad one is refused like a bad URL.
  EXPECT_EQ(WithoutPace("generic://h/x?a=1&pace=5%2F2s"), "generic://h/x?a=1");
  EXPECT_EQ(WithoutPace("generic://h/x?a=1"), "generic://h/x?a=1");
  EXPECT_TRUE(Check("discord://t@1?pace=5/2s").ok());
  EXPECT_EQ(Check("discord://t@1?pace=fast").text(), "invalid pace \"fast\": want requests/period, e.g. 5/2s");
}

Pacer Real() {
  return Pacer([](std::string url, std::string message, types::Params params,
                  http::Client client) -> asio::awaitable<Error> {
    co_return co_await brimlet::Send(url, message, std::move(params), std::move(client));
  });
}

TEST(Pace, RequestsKeepToTheRateInOrder) {
  Server srv;
  Pacer pacer = Real();
  const std::string url = "generic+http://" + srv.HostPort() + "/hook?pace=3/400ms";
  const auto start = Clock::now();
  for (int i = 0; i < 7; ++i) {
    Error err = async::RunSync(pacer.Send(url, std::to_string(i), {}));
    EXPECT_TRUE(err.ok()) << err.text();
  }
  const auto took = Clock::now() - start;
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(reqs[i].body, std::to_string(i));
  // Three at once, three more after 400 ms, the last after 800 ms.
  EXPECT_GE(took, 800ms);
}

TEST(Pace, AThrottledReplyPausesTheTargetThenTheRequestIsTriedAgain) {
  Server srv;
  Pacer pacer = Real();
  const std::string url = "generic+http://" + srv.HostPort() + "/hook";
  struct Case {
    const char* what;
    std::vector<Server::Reply> replies;
    std::size_t requests;
    bool ok;
    std::chrono::milliseconds least;
  };
  const Case cases[] = {
      {"Retry-After in seconds", {{429, "", "", {{"Retry-After", "1"}}}}, 2, true, 1000ms},
      {"Discord's retry_after in the body", {{429, "", R"({"retry_after": 0.3})"}}, 2, true, 300ms},
      {"Telegram's parameters", {{429, "", R"({"ok":false,"parameters":{"retry_after":1}})"}}, 2, true, 1000ms},
      {"503 that says how long", {{503, "", "", {{"Retry-After", "1"}}}}, 2, true, 1000ms},
      {"503 that does not: at once", {{503}}, 1, false, 0ms},
      {"500: at once", {{500}}, 1, false, 0ms},
      {"six in a row: the sixth fails", std::vector<Server::Reply>(6, {429, "", R"({"retry_after": 0.05})"}), 6, false,
       250ms},
  };
  for (const auto& c : cases) {
    for (const auto& r : c.replies) srv.Push(r);
    const std::size_t before = srv.Requests().size();
    const auto start = Clock::now();
    Error err = async::RunSync(pacer.Send(url, "m", {}));
    const auto took = Clock::now() - start;
    EXPECT_EQ(err.ok(), c.ok) << c.what << ": " << err.text();
    EXPECT_EQ(srv.Requests().size() - before, c.requests) << c.what;
    EXPECT_GE(took, c.least) << c.what;
    if (c.least == 0ms) EXPECT_LT(took, 500ms) << c.what;
  }
}

// A burst waiting at once, throttled in the middle: each message arrives once and in the order
// the burst came, the throttled one first after the pause, and nothing reaches the target
// during the pause.
TEST(Pace, ABurstStaysInOrderThroughAThrottledReply) {
  Server srv;
  Pacer pacer = Real();
  const std::string url = "generic+http://" + srv.HostPort() + "/hook?pace=4/200ms";
  srv.Push({200});
  srv.Push({200});
  srv.Push({429, "", R"({"retry_after": 0.3})", {{"Retry-After", "0"}}});
  asio::io_context io;
  std::vector<Error> errs(10);
  std::vector<Clock::time_point> done(10);
  const auto start = Clock::now();
  for (int i = 0; i < 10; ++i) {
    asio::co_spawn(io, pacer.Send(url, std::to_string(i), {}), [&errs, &done, i](std::exception_ptr, Error err) {
      errs[i] = std::move(err);
      done[i] = Clock::now();
    });
  }
  io.run();
  for (const auto& err : errs) EXPECT_TRUE(err.ok()) << err.text();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 11u);
  std::vector<std::string> bodies;
  for (const auto& r : reqs) bodies.push_back(r.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"0", "1", "2", "2", "3", "4", "5", "6", "7", "8", "9"}));
  // The longer of the two waits the reply gave.
  EXPECT_GE(done[2] - start, 300ms);
}

}  // namespace
}  // namespace brimlet::pace
