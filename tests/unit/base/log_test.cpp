/*
 * Sends the JSON log into a pipe and checks its line format. Each line holds time, level and msg
 * in that order, with JSON escaping for control and invalid bytes. Extra facts follow msg in the
 * order given. Concurrent writers produce only whole lines. The time stamp uses the RFC 3339 form,
 * with a trimmed fraction and the local offset.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"

using namespace brimlet;

namespace {

// Runs fn with the JSON log sent to a pipe and returns what it wrote.
template <class F>
std::string CaptureLog(F fn) {
  // The reader thread drains the pipe while fn runs, so writers never stall on a full pipe buffer
  // whatever the amount of output.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  log::SetOutputFd(fds[1]);
  std::string out;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  });
  fn();
  // Output goes back to descriptor 1 before the write end is closed, so no later log line targets
  // a closed descriptor. The close then gives the reader end of file, which lets join return.
  log::SetOutputFd(1);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  return out;
}

}  // namespace

TEST(JSONLog, LineShapeAndEscaping) {
  std::string out = CaptureLog([] {
    log::Info("Starting server at 127.0.0.1:25");
    log::Error("a<b>&\"q\"\n\t\x01\xff\xe2\x80\xa8 \xc3\xa9");
  });
  // Groups: 1 is the optional fraction, which never ends in a zero digit; 2 is Z or an offset; 3
  // is the level; 4 is the message text as escaped on the line.
  std::regex line(
      R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d)","level":"(INFO|ERROR)","msg":"(.*)"\}\n)re");
  std::smatch m;
  std::string first = out.substr(0, out.find('\n') + 1);
  ASSERT_TRUE(std::regex_match(first, m, line)) << first;
  EXPECT_EQ(m[3], "INFO");
  std::string second = out.substr(first.size());
  ASSERT_TRUE(std::regex_match(second, m, line)) << second;
  EXPECT_EQ(m[3], "ERROR");
  EXPECT_EQ(m[4], "a<b>&\\\"q\\\"\\n\\t\\u0001\\ufffd\\u2028 \xc3\xa9");
}

TEST(JSONLog, FactsFollowTheMessageInTheirOrder) {
  std::string out = CaptureLog([] {
    log::Write(log::Level::Info, "message delivered",
               {{"from", std::string("a\"b@x")}, {"to", std::vector<std::string>{"c@x", "d<e>@x"}},
                {"size", std::int64_t{1234}}, {"targets", std::vector<std::string>{}}});
  });
  // A string becomes a JSON string, a vector of strings an array, an integer a bare number, and an
  // empty vector [].
  const std::string tail = out.substr(out.find("\"msg\""));
  EXPECT_EQ(tail, "\"msg\":\"message delivered\",\"from\":\"a\\\"b@x\",\"to\":[\"c@x\",\"d<e>@x\"],"
                  "\"size\":1234,\"targets\":[]}\n");
}

// Eight threads each write 200 lines of one repeated letter, with a different length per thread.
// Any interleaving would leave a line with mixed letters or a broken line.
TEST(JSONLog, ConcurrentWritersNeverInterleave) {
  std::string out = CaptureLog([] {
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
      writers.emplace_back([t] {
        for (int i = 0; i < 200; ++i) log::Info(std::string(500 + t, static_cast<char>('a' + t)));
      });
    for (auto& w : writers) w.join();
  });
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < out.size(); ++lines) {
    std::size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string l = out.substr(pos, end - pos);
    auto msg = l.substr(l.find("\"msg\":\"") + 7);
    // Drops the closing quote and brace, the last two characters of the line, leaving only the
    // message text.
    msg.resize(msg.size() - 2);
    EXPECT_EQ(msg, std::string(msg.size(), msg[0]));
    pos = end + 1;
  }
  // 8 writers times 200 lines each.
  EXPECT_EQ(lines, 1600u);
}

// TZ is set and tzset called before each check, so the formatter sees the zone. TZ is unset at the
// end so later tests keep the default zone.
TEST(JSONLog, RFC3339Fractions) {
  using namespace std::chrono;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Trailing zero digits of the fraction are cut. 120 ms prints as .12, 5 ns keeps all nine
  // digits, and a whole second prints no fraction.
  auto t = system_clock::time_point(seconds(1772546709));
  EXPECT_EQ(clock::RFC3339Nano(t), "2026-03-03T14:05:09Z");
  EXPECT_EQ(clock::RFC3339Nano(t + milliseconds(120)), "2026-03-03T14:05:09.12Z");
  EXPECT_EQ(clock::RFC3339Nano(t + nanoseconds(5)), "2026-03-03T14:05:09.000000005Z");
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // The same instant in a zone one hour ahead shows the shifted hour and +01:00 instead of Z.
  EXPECT_EQ(clock::RFC3339Nano(t), "2026-03-03T15:05:09+01:00");
  ::unsetenv("TZ");
  ::tzset();
}
