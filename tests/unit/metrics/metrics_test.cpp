/*
 * Checks the metrics Registry, whose counters, forwarding-time histogram and gauges render as
 * Prometheus text. It also checks Serve, which answers /metrics, answers /healthz from a health
 * callback and returns 404 otherwise, on a loopback port. Each server runs on an io_context driven
 * by its own thread; it stops when the acceptor is closed from that thread, and then the thread is
 * joined. Health must still be answered when the process has no descriptor to spare, and
 * SchemeLabel must reduce a URL to its scheme.
 */
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace brimlet::metrics {
namespace {

using namespace std::chrono_literals;

// A blocking client that reads until the connection ends. The ignored error code absorbs the end
// of stream, so the whole reply comes back only once the server closes.
std::string Get(unsigned short port, const std::string& path) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(s, asio::buffer(req));
  std::string out;
  asio::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

TEST(Metrics, RenderAndServe) {
  Registry r;
  // Two opened and one closed give open 1 and total 2. 30 ms falls in the 0.05 bucket, while 2 s
  // counts only under +Inf, which therefore holds both.
  r.ConnectionOpened();
  r.ConnectionOpened();
  r.ConnectionClosed();
  r.MessageAccepted();
  r.Reply(250);
  r.Reply(554);
  r.ChunkSent("discord");
  r.Forwarded("discord", true, std::chrono::milliseconds(30));
  r.Forwarded("generic", false, std::chrono::seconds(2));
  // The gauge's callback is read when Render runs.
  r.AddGauge("brimlet_spool_depth", "Messages waiting.", [] { return 3.0; });
  const std::string text = r.Render();
  for (const char* line : {"brimlet_connections_open 1\n", "brimlet_connections_total 2\n",
                           "brimlet_messages_accepted_total 1\n", "brimlet_messages_forwarded_total{scheme=\"discord\"} 1\n",
                           "brimlet_messages_failed_total{scheme=\"generic\"} 1\n", "brimlet_chunks_sent_total{scheme=\"discord\"} 1\n",
                           "brimlet_forward_seconds_bucket{le=\"0.05\"} 1\n", "brimlet_forward_seconds_bucket{le=\"+Inf\"} 2\n",
                           "brimlet_forward_seconds_count 2\n", "brimlet_replies_total{code=\"554\"} 1\n",
                           "# TYPE brimlet_forward_seconds histogram\n", "brimlet_spool_depth 3\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Binding port 0 lets the system pick a free port, which is read back here.
  const auto port = acceptor.local_endpoint().port();
  // healthy is what the health callback returns; it flips between requests below.
  bool healthy = true;
  accept::DescriptorGate descriptors;
  asio::co_spawn(io, Serve(acceptor, r, [&] { return healthy; }, descriptors), asio::detached);
  std::thread t([&] { io.run(); });
  EXPECT_NE(Get(port, "/metrics").find("brimlet_connections_total 2"), std::string::npos);
  EXPECT_EQ(Get(port, "/healthz").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  healthy = false;
  EXPECT_EQ(Get(port, "/healthz").rfind("HTTP/1.1 503", 0), 0u);
  EXPECT_EQ(Get(port, "/other").rfind("HTTP/1.1 404", 0), 0u);
  // The close is posted so that it runs on the io thread, ending the pending accept so that run
  // can return.
  asio::post(io, [&] { acceptor.close(); });
  t.join();
}

// One GET on a plain socket with a time limit, needing no descriptor but its own.
std::string QuickGet(unsigned short port, const std::string& path, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "<no socket>";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    // Each poll waits only for the time still left, so the whole read stops by the limit. End of
    // stream, an error or silence ends it with whatever arrived.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

TEST(Metrics, HealthIsAnsweredWhileTheProcessHasNoDescriptorLeft) {
  Registry r;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  accept::DescriptorGate descriptors;
  asio::co_spawn(io, Serve(acceptor, r, [] { return true; }, descriptors), asio::detached);
  std::thread t([&] { io.run(); });
  EXPECT_EQ(Get(port, "/healthz").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

  // Every descriptor taken but one, which each probe's own socket uses.
  std::vector<int> taken;
  // dup fills the descriptor table until it fails. The EMFILE check below confirms the limit
  // stopped it and not another error, and one descriptor is then freed for each probe's socket.
  for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  ::close(taken.back());
  taken.pop_back();
  for (int probe = 0; probe < 3; ++probe) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string reply = QuickGet(port, "/healthz", 2s);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "probe " << probe << ": " << reply;
    // An answer within 500 ms shows that the server accepted at once rather than waiting for a
    // descriptor to come free.
    EXPECT_LT(took, 500ms) << "probe " << probe;
    // Probes apart, as a liveness check makes them: the reserve is back for each.
    std::this_thread::sleep_for(300ms);
  }
  for (int fd : taken) ::close(fd);

  EXPECT_EQ(Get(port, "/healthz").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  asio::post(io, [&] { acceptor.close(); });
  t.join();
}

TEST(Metrics, SchemeLabelsNeverCarryTheURL) {
  // Only the lower-cased part before "://" and before any "+" remains. Text without a scheme, or
  // with a quote in it, becomes "unknown", so no token or query reaches a label.
  EXPECT_EQ(SchemeLabel("discord://token@id"), "discord");
  EXPECT_EQ(SchemeLabel("generic+https://h/p?x=s3cret"), "generic");
  EXPECT_EQ(SchemeLabel("DISCORD://t@i"), "discord");
  EXPECT_EQ(SchemeLabel("no scheme"), "unknown");
  EXPECT_EQ(SchemeLabel("we\"ird://x"), "unknown");
}

}  // namespace
}  // namespace brimlet::metrics
