// Decoding MIME mail is CPU work; with one event loop, other clients must not wait for it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "peers/listener_harness.hpp"
#include "mail/readable.hpp"
#include "relay/session.hpp"

namespace brimlet::smtp::server::testing {
namespace {

// Nested as deep as the decoder still takes apart, around HTML of many elements.
std::string Nested(std::size_t size) {
  std::string m = "Subject: deep\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b0\r\n\r\n";
  // Each pass opens part i-1 of the enclosing multipart and declares a new multipart with boundary
  // bi inside it. This gives 99 levels below the outer b0, and no part is ever closed.
  for (int i = 1; i < 100; ++i) m += fmt::format("--b{}\r\nContent-Type: multipart/mixed; boundary=b{}\r\n\r\n", i - 1, i);
  // The innermost part, under b99, is HTML padded with small paragraphs until the message reaches
  // size.
  m += "--b99\r\nContent-Type: text/html\r\n\r\n";
  while (m.size() < size) m += "<p>x</p>\r\n";
  return m;
}

// A message whose decoding takes at least 300 ms on this machine, however the decoder
// bounds its work: a loop that decoded it would keep every other client waiting.
std::string SlowToDecode() {
  // Sizes double from 100,000: 100k, 200k, ..., 6,400,000, so at most seven messages are built and
  // timed. The cap returns the largest one even where decoding never reaches 300 ms.
  for (std::size_t size = 100'000;; size *= 2) {
    std::string m = Nested(size);
    const auto t0 = std::chrono::steady_clock::now();
    (void)mail::MakeReadable(m);
    if (std::chrono::steady_clock::now() - t0 >= 300ms || size >= 6'400'000) return m;
  }
}

TEST(RelaySession, DecodingMIMELeavesTheLoopToOtherClients) {
  std::atomic<int> forwarded{0};
  const Config config{.notificationURL = "logger://", .mime = true};
  RelayBackend backend(config, {
      .send = [&](std::string_view, std::string_view, const types::Params&) -> asio::awaitable<Error> {
        ++forwarded;
        co_return Error();
      },
  });
  Options opts;
  opts.addr = "127.0.0.1:0";
  // A single thread means one event loop, so any decoding done on it would stall the probe's
  // NOOPs.
  opts.threads = 1;
  opts.read_timeout = std::chrono::seconds(60);
  // 16 << 20 is 16 MiB, above the 6,400,000-byte cap of SlowToDecode, so no message is refused for
  // size.
  opts.max_message_bytes = 16 << 20;
  opts.error_log = std::make_shared<testpeers::CaptureLogger>();
  Server server(backend, opts);
  ASSERT_TRUE(server.Listen().ok());
  // Port 0 lets the system choose; the bound port is read back from after the last colon of Addr.
  const auto port = static_cast<std::uint16_t>(std::stoi(server.Addr().substr(server.Addr().rfind(':') + 1)));
  std::thread serving([&] { (void)server.Serve(); });

  const std::string message = SlowToDecode();
  std::atomic<bool> done{false};
  std::atomic<int> accepted{0};
  std::vector<std::thread> senders;
  // Four senders with three messages each make the 12 acceptances the probe loop waits for; done
  // cuts them short if the probe gives up.
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      Client c(port);
      c.Reply();
      c.Cmd("EHLO sender");
      for (int k = 0; k < 3 && !done; ++k) {
        c.Cmd("MAIL FROM:<a@lan>");
        c.Cmd("RCPT TO:<b@lan>");
        c.Cmd("DATA");
        c.Send(message + ".\r\n");
        if (c.Reply(60s).starts_with("250")) ++accepted;
      }
    });
  }
  Client probe(port);
  probe.Reply();
  probe.Cmd("EHLO probe");
  std::vector<double> rtt;
  const auto until = std::chrono::steady_clock::now() + 300s;
  // The probe times a NOOP every 10 ms for as long as mail is still being accepted, bounded at 300
  // s.
  while (accepted < 12 && std::chrono::steady_clock::now() < until) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(probe.Cmd("NOOP"), "250 2.0.0 I have successfully done nothing");
    rtt.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(10ms);
  }
  done = true;
  for (auto& t : senders) t.join();
  server.Close();
  serving.join();

  EXPECT_EQ(accepted, 12);
  ASSERT_GE(rtt.size(), 10u);
  std::sort(rtt.begin(), rtt.end());
  // The median of the sorted round trips (for 11 samples, index 5, the sixth) must stay under 50
  // ms, far below the 300 ms one decode takes, while a few slow trips are tolerated.
  const double median = rtt[rtt.size() / 2];
  EXPECT_LT(median, 50.0) << "NOOP round trips, max " << rtt.back() << " ms, of " << rtt.size();
}

}  // namespace
}  // namespace brimlet::smtp::server::testing
