/*
 * Probes whether an SMTP relay answers at an address. It resolves the address, connects without
 * blocking, reads the greeting, sends QUIT and reads the answer, all under one deadline shared by
 * every step. Socket owns the descriptor, Wait polls for whatever time is left, and ReadReply
 * gathers multi-line replies in a buffer that carries over from one reply to the next. Healthcheck
 * parses the arguments and turns any failure into status 1 with a one-line reason.
 */
#include "cli/healthcheck.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "lib/url.hpp"

namespace brimlet::cli {

// Named, as the cli files are compiled in one batch.
namespace healthprobe {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage = "usage: brimlet healthcheck [HOST:PORT]   (default 127.0.0.1:2525)\n";
constexpr const char* kDefaultAddr = "127.0.0.1:2525";
// Below the image's HEALTHCHECK time-out, so that the engine records this reason, not a kill.
constexpr std::chrono::seconds kLimit{3};
// This caps the buffered bytes that do not yet form a complete line.
constexpr std::size_t kMaxReply = 4096;

// A move-only owner of one descriptor: the move constructor leaves -1 behind so only one object
// closes the fd. This is what lets Connect return the socket by value.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Gives texts such as "connect: Connection refused".
Error SysError(std::string_view what, int err) { return Errorf("{}: {}", what, std::strerror(err)); }

// Waits until fd is ready for events or the deadline passes; `what` names what was awaited.
Error Wait(int fd, short events, Clock::time_point deadline, std::string_view what) {
  for (;;) {
    // The remaining time is recomputed on each pass, so retries after EINTR do not stretch the
    // deadline. Rounding up turns 0.4 ms left into a 1 ms wait rather than a zero-timeout poll.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Errorf("no {} within {}s", what, kLimit.count());
    pollfd p{fd, events, 0};
    // poll returning 0 means it timed out; the next pass then finds no time left and reports it.
    // Error and hang-up events also count as ready, and the caller then sees them.
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return SysError("poll", errno);
  }
}

Result<Socket> Connect(const url::HostPort& hp, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // An empty host passes a null name, which getaddrinfo resolves to a loopback address when
  // AI_PASSIVE is unset.
  if (int rc = ::getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), hp.port.c_str(), &hints, &list); rc != 0)
    return Fail(fmt::format("resolve: {}", ::gai_strerror(rc)));
  // Frees the address list on every return path, including the early returns inside the loop.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(list, &::freeaddrinfo);
  Error last = Error::New("no address to connect to");
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    // Addresses are tried in turn, and a socket that fails is closed when s leaves scope at the
    // end of the pass.
    Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (s.fd() < 0) {
      last = SysError("socket", errno);
      continue;
    }
    if (::connect(s.fd(), ai->ai_addr, ai->ai_addrlen) == 0) return s;
    if (errno != EINPROGRESS) {
      last = SysError("connect", errno);
      continue;
    }
    // A timeout ends the probe instead of moving to the next address, because the shared deadline
    // has already passed.
    if (Error err = Wait(s.fd(), POLLOUT, deadline, "connection"); !err.ok()) return Fail(err);
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // For a non-blocking connect, SO_ERROR holds the outcome once the socket becomes writable.
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr == 0) return s;
    last = SysError("connect", soerr);
  }
  return Fail(last);
}

// A reply line as it may go into a one-line reason.
std::string Printable(std::string_view line) {
  std::string out;
  // Cut to 200 bytes; control bytes and any byte at or above 0x7f (so every UTF-8 byte) become
  // '?'.
  for (char c : line.substr(0, 200)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

// Reads one whole reply (its last line has a space after the code) and returns that line.
Result<std::string> ReadReply(int fd, std::string& buf, Clock::time_point deadline, std::string_view what) {
  for (;;) {
    // Continuation lines such as "250-a" are dropped. The first line shorter than 4 bytes, or
    // without '-' at index 3, ends the reply, so "250-a\r\n250 b\r\n" yields "250 b". Bytes after
    // that line stay in buf for the next reply.
    for (std::size_t eol; (eol = buf.find('\n')) != std::string::npos;) {
      std::string line = buf.substr(0, eol);
      buf.erase(0, eol + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() < 4 || line[3] != '-') return line;
    }
    // Checked only when no full line is buffered, so the limit bounds a line still arriving.
    if (buf.size() > kMaxReply) return Fail(fmt::format("{} longer than {} bytes", what, kMaxReply));
    if (Error err = Wait(fd, POLLIN, deadline, what); !err.ok()) return Fail(err);
    char chunk[512];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return Fail(fmt::format("connection closed before the {}", what));
    } else if (errno != EAGAIN && errno != EINTR) {
      return Fail(SysError("read", errno));
    }
  }
}

Error Check(const std::string& addr) {
  auto hp = url::SplitHostPort(addr);
  if (!hp) return hp.error();
  // One deadline covers resolving, connecting, the greeting and QUIT together.
  const auto deadline = Clock::now() + kLimit;
  auto s = Connect(*hp, deadline);
  if (!s) return s.error();
  std::string buf;
  auto greeting = ReadReply(s->fd(), buf, deadline, "greeting");
  if (!greeting) return greeting.error();
  // Any reply other than 220, such as a 554 refusal, fails the check.
  if (!greeting->starts_with("220")) return Errorf("greeted with {}", Printable(*greeting));
  // QUIT, and its answer awaited, so that the relay ends the session as any client's: a
  // connection dropped under it is logged as an error.
  static constexpr std::string_view kQuit = "QUIT\r\n";
  if (::send(s->fd(), kQuit.data(), kQuit.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kQuit.size()))
    return SysError("send QUIT", errno);
  (void)ReadReply(s->fd(), buf, deadline, "answer to QUIT");
  return {};
}

}  // namespace healthprobe

Outcome Healthcheck(const std::vector<std::string>& args) {
  using healthprobe::kUsage;
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) return {0, kUsage, ""};
  // More than one argument, or a single option other than help, is a usage error with status 2.
  if (args.size() > 1 || (args.size() == 1 && args[0].starts_with("-"))) return {2, "", kUsage};
  const std::string addr = args.empty() ? healthprobe::kDefaultAddr : args[0];
  if (Error err = healthprobe::Check(addr); !err.ok()) return {1, "", fmt::format("brimlet: healthcheck {}: {}\n", addr, err.text())};
  return {};
}

}  // namespace brimlet::cli
