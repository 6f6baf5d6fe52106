// Load generator for an SMTP listener on this machine.
//
//   load: N sessions on persistent connections, each sending MAIL/RCPT/DATA per
//         message; prints messages per second, the latency from the end of data
//         to the 250 reply (p50/p99) and the server's peak RSS.
//   idle: holds N introduced connections open, each sending NOOP every few
//         seconds; prints the server's RSS once all are open and at the end.
//
// Usage:
//   brimlet-smtp-load load --port P [--sessions 50] [--messages 100000] [--size 1024] [--pid PID]
//   brimlet-smtp-load idle --port P [--connections 10000] [--interval 3] [--duration 20] [--pid PID]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

namespace {

using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Command-line options: load mode uses sessions, messages and size, idle mode uses connections,
// interval and duration, and pid 0 turns off the RSS reports.
struct Config {
  std::string mode;
  unsigned short port = 2525;
  int sessions = 50;
  long messages = 100000;
  int size = 1024;
  int connections = 10000;
  int interval = 3;
  int duration = 20;
  int pid = 0;
};

// "VmRSS" or "VmHWM" of a process in KiB, 0 when unknown.
long ProcKiB(int pid, const std::string& key) {
  // Reads /proc/PID/status, whose lines look like "VmRSS:   1234 kB"; stol skips the spaces and
  // stops before the unit.
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

// e.g. 1536 KiB prints as "1.5 MiB".
std::string Mib(long kib) { return fmt::format("{:.1f} MiB", static_cast<double>(kib) / 1024.0); }

// Reads one whole reply; returns its code (the first line's).
awaitable<int> ReadReply(tcp::socket& s, asio::streambuf& buf) {
  int code = 0;
  for (;;) {
    // n counts through the CR LF, so the copied line keeps its line end.
    std::size_t n = co_await asio::async_read_until(s, buf, "\r\n", asio::use_awaitable);
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n));
    buf.consume(n);
    // A line needs three digits and a separator; a shorter one ends the session through the
    // exception.
    if (line.size() < 4) throw std::runtime_error("short reply: " + line);
    if (code == 0) code = std::stoi(line.substr(0, 3));
    // A hyphen after the code marks a continuation line of a multi-line reply, such as the EHLO
    // list; the code is taken from the first line only.
    if (line[3] != '-') co_return code;
  }
}

// Sends one line and waits for its whole reply; given the message text, it sends all the DATA
// content with its terminator.
awaitable<int> Command(tcp::socket& s, asio::streambuf& buf, const std::string& line) {
  co_await asio::async_write(s, asio::buffer(line), asio::use_awaitable);
  co_return co_await ReadReply(s, buf);
}

// Any mismatch throws, so the calling session ends and counts one failure.
void Expect(int got, int want, const char* what) {
  if (got != want) throw std::runtime_error(fmt::format("{}: got {}, want {}", what, got, want));
}

// Builds content of exactly size bytes up to its final CR LF, then the ".\r\n" end: with size 1024
// the 68-byte header takes 13 lines of 72 bytes (1004), 18 'e' bring it to 1022, and the end adds
// 5 for 1027, reported as 1024. A size below the header length leaves the header whole.
std::string MakeMessage(int size) {
  std::string m = "From: load@example.com\r\nTo: sink@example.com\r\nSubject: load test\r\n\r\n";
  const std::string line = std::string(70, 'm') + "\r\n";
  while (static_cast<int>(m.size() + line.size()) <= size - 2) m += line;
  m += std::string(std::max(0, size - 2 - static_cast<int>(m.size())), 'e');
  m += "\r\n.\r\n";
  return m;
}

// Shared by all sessions; they all run on the one thread that calls io.run, so the counters need
// no lock.
struct LoadState {
  long remaining;
  long done = 0;
  long failed = 0;
  std::vector<double> latencies_us;
};

awaitable<void> LoadSession(tcp::endpoint ep, const std::string& message, LoadState& st) {
  try {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(ep, asio::use_awaitable);
    s.set_option(tcp::no_delay(true));
    asio::streambuf buf;
    Expect(co_await ReadReply(s, buf), 220, "greeting");
    Expect(co_await Command(s, buf, "EHLO load.example\r\n"), 250, "EHLO");
    // A message is claimed before it is sent, so the sessions together attempt the requested count
    // unless a session fails early.
    while (st.remaining > 0) {
      --st.remaining;
      Expect(co_await Command(s, buf, "MAIL FROM:<load@example.com>\r\n"), 250, "MAIL");
      Expect(co_await Command(s, buf, "RCPT TO:<sink@example.com>\r\n"), 250, "RCPT");
      Expect(co_await Command(s, buf, "DATA\r\n"), 354, "DATA");
      auto t0 = Clock::now();
      // Latency covers only writing the content and waiting for the reply, not the MAIL, RCPT and
      // DATA round trips.
      int code = co_await Command(s, buf, message);
      auto us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      if (code == 250) {
        ++st.done;
        st.latencies_us.push_back(us);
      } else {
        // A rejected message is counted and the session moves on to the next one.
        ++st.failed;
      }
    }
    (void)co_await Command(s, buf, "QUIT\r\n");
  } catch (const std::exception& e) {
    // An exception ends this session only; messages it had not claimed are sent by the other
    // sessions.
    ++st.failed;
    fmt::print(stderr, "session failed: {}\n", e.what());
  }
}

int RunLoad(const Config& c) {
  asio::io_context io(1);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), c.port);
  const std::string message = MakeMessage(c.size);
  LoadState st{c.messages};
  auto t0 = Clock::now();
  // Each session is a coroutine holding one connection; run returns when all of them have
  // finished.
  for (int i = 0; i < c.sessions; ++i) asio::co_spawn(io, LoadSession(ep, message, st), asio::detached);
  io.run();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::sort(st.latencies_us.begin(), st.latencies_us.end());
  auto pct = [&](double p) {
    if (st.latencies_us.empty()) return 0.0;
    // Nearest-rank percentile without interpolation: with 1000 latencies p99 is index 990, and the
    // min keeps the index in range as p nears 1.
    return st.latencies_us[std::min(st.latencies_us.size() - 1, static_cast<std::size_t>(p * st.latencies_us.size()))];
  };
  // Subtracting 3 takes off the ".\r\n" end, which reports the size option.
  fmt::print("sessions {}  message {} bytes  accepted {}  failed {}\n", c.sessions, message.size() - 3, st.done,
             st.failed);
  fmt::print("elapsed {:.2f} s  rate {:.0f} messages/s\n", secs, static_cast<double>(st.done) / secs);
  fmt::print("end of data to 250: p50 {:.0f} us  p99 {:.0f} us\n", pct(0.50), pct(0.99));
  if (c.pid > 0) fmt::print("server peak RSS (VmHWM) {}\n", Mib(ProcKiB(c.pid, "VmHWM")));
  // Exit status 1 when any message or session failed.
  return st.failed == 0 ? 0 : 1;
}

// end is read by every connection's NOOP loop and moved by IdleDriver.
struct IdleState {
  int open = 0;
  int failed = 0;
  long noops = 0;
  Clock::time_point end;
};

awaitable<void> IdleConn(tcp::endpoint ep, const Config& c, IdleState& st, int index) {
  try {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    co_await s.async_connect(ep, asio::use_awaitable);
    asio::streambuf buf;
    Expect(co_await ReadReply(s, buf), 220, "greeting");
    Expect(co_await Command(s, buf, "EHLO idle.example\r\n"), 250, "EHLO");
    ++st.open;
    asio::steady_timer t(ex);
    // Spread the NOOPs of all connections over the interval.
    auto next = Clock::now() + std::chrono::milliseconds(1000L * c.interval * index / c.connections);
    while (Clock::now() < st.end) {
      t.expires_at(next);
      co_await t.async_wait(asio::use_awaitable);
      Expect(co_await Command(s, buf, "NOOP\r\n"), 250, "NOOP");
      ++st.noops;
      // Stepping next from its last target instead of from now keeps the schedule from drifting.
      next += std::chrono::seconds(c.interval);
    }
    (void)co_await Command(s, buf, "QUIT\r\n");
  } catch (const std::exception& e) {
    // Only the first five failures are printed, but every one is counted.
    if (st.failed++ < 5) fmt::print(stderr, "connection failed: {}\n", e.what());
  }
}

awaitable<void> IdleDriver(const Config& c, IdleState& st) {
  auto ex = co_await asio::this_coro::executor;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), c.port);
  // A far end keeps the NOOP loops running while connections are still being opened; it is moved
  // to the real end once all are settled.
  st.end = Clock::now() + std::chrono::hours(1);
  asio::steady_timer t(ex);
  auto t0 = Clock::now();
  // Open in batches so the listen backlog never overflows.
  for (int i = 0; i < c.connections; ++i) {
    asio::co_spawn(ex, IdleConn(ep, c, st, i), asio::detached);
    if (i % 200 == 199) {
      // After each 200 spawns, waits until at most about 400 are still pending: at i = 999 it
      // waits for 599 to be open or failed.
      while (st.open + st.failed < i - 400) {
        t.expires_after(std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
    }
  }
  // Waits for the remaining connections to settle, giving up after 120 s.
  while (st.open + st.failed < c.connections && Clock::now() - t0 < std::chrono::seconds(120)) {
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  fmt::print("open {} of {} connections in {:.1f} s (failed {})\n", st.open, c.connections, secs, st.failed);
  if (c.pid > 0) fmt::print("server RSS with all open: {}\n", Mib(ProcKiB(c.pid, "VmRSS")));
  // The measured period starts now; each connection leaves its NOOP loop once this end has passed
  // and then sends QUIT.
  st.end = Clock::now() + std::chrono::seconds(c.duration);
  t.expires_at(st.end);
  co_await t.async_wait(asio::use_awaitable);
  if (c.pid > 0)
    fmt::print("after {} s of NOOPs every {} s: server RSS {}  peak (VmHWM) {}  NOOPs answered {}\n", c.duration,
               c.interval, Mib(ProcKiB(c.pid, "VmRSS")), Mib(ProcKiB(c.pid, "VmHWM")), st.noops);
}

int RunIdle(const Config& c) {
  asio::io_context io(1);
  IdleState st;
  asio::co_spawn(io, IdleDriver(c, st), asio::detached);
  io.run();
  // Success needs every connection opened and none failed.
  return st.failed == 0 && st.open == c.connections ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Config c;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || (args[0] != "load" && args[0] != "idle")) {
    std::fputs("usage: brimlet-smtp-load load|idle --port P [options]\n", stderr);
    return 2;
  }
  c.mode = args[0];
  // Options come in name-value pairs; stol throws on a value that is not a number, and a trailing
  // name without a value is ignored.
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    const std::string& k = args[i];
    long v = std::stol(args[i + 1]);
    if (k == "--port") c.port = static_cast<unsigned short>(v);
    else if (k == "--sessions") c.sessions = static_cast<int>(v);
    else if (k == "--messages") c.messages = v;
    else if (k == "--size") c.size = static_cast<int>(v);
    else if (k == "--connections") c.connections = static_cast<int>(v);
    else if (k == "--interval") c.interval = static_cast<int>(v);
    else if (k == "--duration") c.duration = static_cast<int>(v);
    else if (k == "--pid") c.pid = static_cast<int>(v);
    else {
      fmt::print(stderr, "unknown option {}\n", k);
      return 2;
    }
  }
  return c.mode == "load" ? RunLoad(c) : RunIdle(c);
}
