// The log of refused clients under ever new addresses: a few lines a minute, then a count.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "smtpd/refusals.hpp"

namespace brimlet::smtp::server {
namespace {

using namespace std::chrono_literals;

TEST(RefusalLog, FirstFiveAddressesOfAMinuteOnALineEachThenOneCount) {
  std::vector<std::string> lines;
  RefusalLog log([&](std::string_view line) { lines.emplace_back(line); });
  const auto t0 = RefusalLog::Clock::now();
  auto from = [](int i) { return fmt::format("192.0.2.{}", i); };
  for (int i = 1; i <= 100; ++i) log.Refused(from(i), t0 + i * 100ms);
  log.Refused(from(1), t0 + 20s);  // logged already: never again
  log.Tick(t0 + 59s);
  std::vector<std::string> want;
  for (int i = 1; i <= 5; ++i) want.push_back("Refused connection from " + from(i) + ": address not allowed");
  EXPECT_EQ(lines, want);

  log.Tick(t0 + 60s + 100ms);
  want.push_back("Refused connections from 95 more addresses not allowed in the last minute");
  EXPECT_EQ(lines, want);
  log.Tick(t0 + 200s);
  EXPECT_EQ(lines, want);

  // A later minute begins with lines again; one with no more than five gets no count.
  log.Refused(from(101), t0 + 300s);
  log.Refused(from(102), t0 + 301s);
  log.Tick(t0 + 400s);
  want.push_back("Refused connection from " + from(101) + ": address not allowed");
  want.push_back("Refused connection from " + from(102) + ": address not allowed");
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace brimlet::smtp::server
