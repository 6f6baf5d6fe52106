#pragma once
// Process logging: the JSON line log on standard output, the listener's plain
// line log on standard error, and the logger that discards everything.

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <chrono>

#include <fmt/core.h>

namespace brimlet::log {

enum class Level { Info, Warn, Error };

// The logger that services write to; implementations must be safe to share.
class StdLogger {
 public:
  virtual ~StdLogger() = default;
  virtual void Print(std::string_view text) = 0;
  void Println(std::string_view text) { Print(text); }
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... args) {
    Print(fmt::format(f, std::forward<A>(args)...));
  }
};
using LoggerPtr = std::shared_ptr<StdLogger>;

// One JSON object per line: {"time":...,"level":...,"msg":...}. Thread-safe;
// each line reaches the file descriptor in a single write.
void Write(Level level, std::string_view msg);
inline void Info(std::string_view msg) { Write(Level::Info, msg); }
inline void Warn(std::string_view msg) { Write(Level::Warn, msg); }
inline void Error(std::string_view msg) { Write(Level::Error, msg); }
// Where the JSON log goes (standard output unless changed; tests redirect it).
void SetOutputFd(int fd);


// "prefix YYYY/MM/DD HH:MM:SS message\n" lines on a file descriptor, whole lines only.
class LineLogger final : public StdLogger {
 public:
  LineLogger(std::string prefix, int fd) : prefix_(std::move(prefix)), fd_(fd) {}
  void Print(std::string_view text) override;

 private:
  std::string prefix_;
  int fd_;
};

// The shared logger that drops everything.
LoggerPtr Discard();

// Writes all of data to fd, retrying short writes.
void WriteAll(int fd, std::string_view data);

}  // namespace brimlet::log
