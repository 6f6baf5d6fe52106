#include "base/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.hpp"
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

void Write(Level level, std::string_view msg) {
  std::string line = "{\"time\":\"" + clock::RFC3339Nano(std::chrono::system_clock::now()) + "\",\"level\":\"";
  line += level == Level::Info ? "INFO" : level == Level::Warn ? "WARN" : "ERROR";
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
