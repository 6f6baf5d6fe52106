/*
 * Tests the server's Drain call over a loopback test server with real clients: connections that
 * are only greeted or mid-transaction get the 421 reply and are closed at once, while a connection
 * whose message is still being forwarded first gets its 250 and then the 421. SlowData holds every
 * forward in a timer loop until a shared flag is set, Forwarding builds a client whose message is
 * in that loop, and Eventually polls a condition so a test can wait for the listener to refuse
 * connections and for serving to finish. The flag is held by shared_ptr, so the callback keeps it
 * for as long as it runs.
 */
#include <atomic>
#include <memory>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "peers/listener_harness.hpp"
#include "metrics/metrics.hpp"

namespace brimlet::smtp::server::testing {
namespace {

// The exact reply each drained connection gets before it is closed.
const std::string kShuttingDown = "421 4.3.2 Service shutting down";

// A forward that takes until released (or about 20 s).
void SlowData(TestServer& s, std::shared_ptr<std::atomic<bool>> released) {
  // The flag is checked every 10 ms for at most 2000 rounds, so an unreleased forward still ends
  // after about 2000 × 10 ms = 20 s instead of hanging the test.
  s.backend.behaviour.on_data = [released](const std::string&) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; !*released && i < 2000; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  };
}

// A client whose message is being forwarded, the nth such.
std::unique_ptr<Client> Forwarding(TestServer& s, int nth = 1) {
  auto c = Introduced(s);
  c->Cmd("MAIL FROM:<a@b>");
  c->Cmd("RCPT TO:<c@d>");
  c->Cmd("DATA");
  c->Send("slow\r\n.\r\n");
  // Waiting until the backend has recorded this body for the nth time shows the message is being
  // forwarded and not just sent; a second busy client passes 2 because the first has already been
  // counted.
  EXPECT_TRUE(s.backend.rec.WaitCount("data:slow\r\n", nth));
  return c;
}

// Checks done every 10 ms and returns false only once the deadline has passed with done still
// false.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A refused connect shows up as the Client constructor throwing runtime_error; a connect that
// succeeds means the listener still accepts.
bool Refused(std::uint16_t port) {
  try {
    Client c(port);
    return false;
  } catch (const std::runtime_error&) {
    return true;
  }
}

TEST(Drain, IdleConnectionsHear421AndBusyOnesFinishFirst) {
  metrics::Registry registry;
  Options o;
  o.threads = 2;
  o.metrics = &registry;
  TestServer s(o);
  auto released = std::make_shared<std::atomic<bool>>(false);
  SlowData(s, released);

  auto busy = Forwarding(s);
  auto greeted = Introduced(s);
  auto mid_transaction = Introduced(s);
  EXPECT_EQ(mid_transaction->Cmd("MAIL FROM:<x@y>"), "250 2.0.0 Roger, accepting mail from <x@y>");
  EXPECT_TRUE(s.server->Accepting());

  // The 20 s limit gives the busy forward time to finish; the later 250 on the busy client shows
  // that the second call's 1 ms limit was ignored.
  s.server->Drain(20s);
  s.server->Drain(1ms);  // only the first call counts
  for (auto* c : {greeted.get(), mid_transaction.get()}) {
    EXPECT_EQ(c->Reply(), kShuttingDown);
    EXPECT_EQ(c->Line(), "<closed>");
  }
  EXPECT_FALSE(s.server->Accepting());
  EXPECT_TRUE(Eventually([&] { return Refused(s.port); }));
  // Serving has not finished while the busy connection is still open.
  EXPECT_FALSE(s.served);

  *released = true;
  EXPECT_EQ(busy->Reply(), "250 2.0.0 OK: queued");
  EXPECT_EQ(busy->Reply(), kShuttingDown);
  EXPECT_EQ(busy->Line(), "<closed>");
  ASSERT_TRUE(Eventually([&] { return s.served.load(); }));
  EXPECT_TRUE(s.serve_error.ok());
  EXPECT_EQ(s.server->Dropped(), 0u);

  const std::string text = registry.Render();
  // Three clients give three 220 greetings and three 421 replies; only the busy client's DATA
  // produced a 354.
  for (const char* want : {"brimlet_connections_open 0\n", "brimlet_connections_total 3\n",
                           "brimlet_replies_total{code=\"220\"} 3\n", "brimlet_replies_total{code=\"421\"} 3\n",
                           "brimlet_replies_total{code=\"354\"} 1\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

TEST(Drain, CommandsPipelinedAfterTheMessageGet421) {
  TestServer s;
  auto released = std::make_shared<std::atomic<bool>>(false);
  SlowData(s, released);
  auto busy = Forwarding(s);
  // Commands sent behind the message are not run: NOOP is answered with the 421 and the connection
  // closes before QUIT.
  busy->Send("NOOP\r\nQUIT\r\n");
  s.server->Drain(20s);
  *released = true;
  EXPECT_EQ(busy->Reply(), "250 2.0.0 OK: queued");
  EXPECT_EQ(busy->Reply(), kShuttingDown);
  EXPECT_EQ(busy->Line(), "<closed>");
  EXPECT_TRUE(Eventually([&] { return s.served.load(); }));
}

TEST(Drain, TheLimitCutsWhatIsLeft) {
  Options o;
  o.threads = 2;
  TestServer s(o);
  auto released = std::make_shared<std::atomic<bool>>(false);
  SlowData(s, released);
  auto a = Forwarding(s);
  auto b = Forwarding(s, 2);
  const auto start = std::chrono::steady_clock::now();
  // Both forwards outlast the 200 ms limit, so serving ends only after the limit and both
  // connections are counted as dropped.
  s.server->Drain(200ms);
  ASSERT_TRUE(Eventually([&] { return s.served.load(); }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_TRUE(s.serve_error.ok());
  EXPECT_EQ(s.server->Dropped(), 2u);
  *released = true;
}

// With nothing open, serving ends well within 2 s even though the limit is 20 s.
TEST(Drain, WithNoConnectionsServeReturnsPromptly) {
  TestServer s;
  s.server->Drain(20s);
  EXPECT_TRUE(Eventually([&] { return s.served.load(); }, 2s));
  EXPECT_TRUE(s.serve_error.ok());
}

}  // namespace
}  // namespace brimlet::smtp::server::testing
