/*
 * Writes the process logs: Write renders one JSON object per line from level, message and optional
 * fields, Outcome turns the set MessageFacts into fields, and LineLogger stamps local time on
 * plain lines, all passing through WriteAll.
 */
#include "base/log.hpp"
#include "base/log_fields.hpp"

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

// Atomic so SetOutputFd may change the target while other threads are logging.
std::atomic<int> g_out_fd{1};
// Shared by every WriteAll caller, so a JSON line and a LineLogger line never interleave, even on
// one descriptor.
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
      // Any other failure drops the rest of the line; logging reports no errors.
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Write(Level level, std::string_view msg) { Write(level, msg, Fields{}); }

void Write(Level level, std::string_view msg, const Fields& fields) {
  std::string line = "{\"time\":\"" + clock::RFC3339Nano(std::chrono::system_clock::now()) + "\",\"level\":\"";
  // Any level other than Info and Warn is written as ERROR.
  line += level == Level::Info ? "INFO" : level == Level::Warn ? "WARN" : "ERROR";
  line += "\",\"msg\":";
  text::AppendJSONQuoted(line, msg, /*escape_html=*/false);
  for (const auto& [key, value] : fields) {
    line += ",\"";
    // Keys go in unescaped, which is why they must be plain identifiers.
    line += key;
    line += "\":";
    if (const auto* s = std::get_if<std::string>(&value)) {
      text::AppendJSONQuoted(line, *s, /*escape_html=*/false);
    } else if (const auto* n = std::get_if<std::int64_t>(&value)) {
      line += std::to_string(*n);
    } else {
      line += '[';
      const auto& items = std::get<std::vector<std::string>>(value);
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) line += ',';
        text::AppendJSONQuoted(line, items[i], /*escape_html=*/false);
      }
      line += ']';
    }
  }
  line += "}\n";
  WriteAll(g_out_fd.load(), line);
}

void Outcome(std::string_view msg, const MessageFacts& f) {
  Fields fields;
  auto put = [&](std::string_view key, const auto& v) {
    // Only facts that are set become fields; each converts to the variant alternative matching its
    // type.
    if (v) fields.emplace_back(key, Value(*v));
  };
  put("client", f.client);
  put("from", f.from);
  put("to", f.to);
  put("size", f.size);
  put("targets", f.targets);
  put("priority", f.priority);
  put("chunks", f.chunks);
  put("folded", f.folded);
  put("code", f.code);
  put("ms", f.ms);
  put("id", f.id);
  put("reason", f.reason);
  put("next", f.next);
  Write(Level::Info, msg, fields);
}

void SetOutputFd(int fd) { g_out_fd.store(fd); }

void LineLogger::Print(std::string_view msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{}{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", prefix_, tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(msg);
  // A newline is added only when the text lacks a final one.
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteAll(fd_, line);
}

LoggerPtr Discard() {
  static const LoggerPtr discard = std::make_shared<DiscardLogger>();
  return discard;
}

}  // namespace brimlet::log
