#include "base/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/text.hpp"


namespace brimlet::log {

namespace {

std::atomic<int> g_out_fd{1};
std::mutex g_write_mutex;

class DiscardLogger final : public StdLogger {
 public:
  void Print(std::string_view) override {}
};

}  // namespace

void WriteAll(int fd, std::string_view data) {
  std::lock_guard lock(g_write_mutex);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string RFC3339Nano(std::chrono::system_clock::time_point t) {
  auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns_total / 1'000'000'000);
  long ns = static_cast<long>(ns_total % 1'000'000'000);
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ns != 0) {
    std::string frac = fmt::format("{:09}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

void Write(Level level, std::string_view msg) {
  std::string line = "{\"time\":\"" + RFC3339Nano(std::chrono::system_clock::now()) + "\",\"level\":\"";
  line += level == Level::Info ? "INFO" : "ERROR";
  line += "\",\"msg\":";
  text::AppendJSONQuoted(line, msg, /*escape_html=*/false);
  line += "}\n";
  WriteAll(g_out_fd.load(), line);
}

void SetOutputFd(int fd) { g_out_fd.store(fd); }

void LineLogger::Print(std::string_view msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{}{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", prefix_, tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(msg);
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteAll(fd_, line);
}

LoggerPtr Discard() {
  static const LoggerPtr discard = std::make_shared<DiscardLogger>();
  return discard;
}

}  // namespace brimlet::log
