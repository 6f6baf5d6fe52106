/*
 * POSIX file helpers: Fd closes each opened descriptor on every return path, ReadFile and
 * CreatePrivate turn errno into error text, and Join hands its result to Clean, which rebuilds a
 * path from its segments.
 */
#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/text.hpp"

namespace brimlet::fs {

namespace {

// Closes the descriptor when the scope ends.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return Fail("read " + path + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Error CreatePrivate(const std::string& path) {
  // Without O_TRUNC an existing file keeps its contents.
  Fd f{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
  if (f.fd < 0) return Error::New("open " + path + ": " + std::strerror(errno));
  // The open mode is cut by the umask and ignored when the file exists, so the mode is set again.
  if (::fchmod(f.fd, 0600) != 0) return Error::New("chmod " + path + ": " + std::strerror(errno));
  return {};
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  for (auto& seg : text::Split(path, "/")) {
    if (seg.empty() || seg == ".") continue;
    // ".." removes the previous real segment; surplus ones are kept in a relative path and dropped
    // at the root: "a/../../b" gives "../b", "/../x" gives "/x".
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back("..");
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  out += text::Join(parts, "/");
  return out.empty() ? "." : out;
}

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return Clean(name);
  if (name.empty()) return Clean(dir);
  return Clean(std::string(dir) + "/" + std::string(name));
}

}  // namespace brimlet::fs
