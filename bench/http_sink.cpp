// A small HTTP/1.1 sink for the forwarding benchmark: keeps connections alive,
// reads each request (Content-Length bodies) and answers 204 at once. With
// --silent it accepts connections and never answers, as a stuck webhook does.
//   brimlet-http-sink --port N [--silent]
// Prints "listening PORT" once it accepts, and the request count at exit (SIGTERM).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace {

using asio::awaitable;
using asio::ip::tcp;
// Completion token that makes each await yield an (error, result) tuple instead of throwing, so a
// failure ends a coroutine with a plain return.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// The one reply sent for every complete request, with no body.
constexpr std::string_view kReply = "HTTP/1.1 204 No Content\r\n\r\n";

// Takes the Content-Length value from a request head that ends with CR LF; the search starts after
// the first CR LF, so the request line is never read as a header, and 0 means no such header.
std::size_t ContentLength(std::string_view head) {
  // Header names are matched without regard to case.
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
    constexpr std::string_view kName = "content-length:";
    if (line.size() < kName.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < kName.size() && match; ++i)
      match = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) == kName[i];
    // strtoull skips the spaces after the colon and stops at the first non-digit.
    if (match) return std::strtoull(std::string(line.substr(kName.size())).c_str(), nullptr, 10);
  }
  return 0;
}

// Reads until an error or end of stream; requests is shared by all connections, which works
// because one thread runs the io_context.
awaitable<void> Serve(tcp::socket socket, bool silent, std::size_t& requests) {
  std::string buf;
  char tmp[65536];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(tmp), kTuple);
    if (ec) co_return;
    // Silent mode keeps draining the socket, so the peer sees an open connection that never
    // answers.
    if (silent) continue;
    buf.append(tmp, n);
    std::string out;
    for (;;) {
      const auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) break;
      // Bytes of one request: head, blank line and body; e.g. a blank line found at 100 with
      // Content-Length 10 gives 100 + 4 + 10 = 114.
      const std::size_t whole = end + 4 + ContentLength(std::string_view(buf).substr(0, end + 2));
      // An incomplete request stays buffered until a later read completes it.
      if (buf.size() < whole) break;
      buf.erase(0, whole);
      // Several pipelined requests that arrive together are answered with one write.
      out += kReply;
      ++requests;
    }
    if (!out.empty()) {
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(out), kTuple);
      if (wec) co_return;
    }
  }
}

awaitable<void> Accept(tcp::acceptor& acceptor, bool silent, std::size_t& requests) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket), silent, requests), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  bool silent = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--port" && i + 1 < argc) port = static_cast<unsigned short>(std::atoi(argv[++i]));
    else if (a == "--silent") silent = true;
    else {
      std::fprintf(stderr, "usage: %s --port N [--silent]\n", argv[0]);
      return 2;
    }
  }
  asio::io_context io(1);
  // Bound to loopback only; with port 0 the system chooses the port, and the printed number is the
  // one actually bound.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::size_t requests = 0;
  asio::signal_set signals(io, SIGTERM, SIGINT);
  // The signal stops the loop, so run returns and main can print the count before exiting.
  signals.async_wait([&](const asio::error_code&, int) { io.stop(); });
  asio::co_spawn(io, Accept(acceptor, silent, requests), asio::detached);
  std::printf("listening %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  io.run();
  std::printf("requests %zu\n", requests);
  return 0;
}
