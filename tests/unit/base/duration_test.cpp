/*
 * Checks that ParseDuration reads unit sequences, fractions, signs and both spellings of
 * microseconds, and that FormatDuration prints a normalized form. For example, 90s prints as
 * "1m30s" and 10m as "10m0s".
 */
#include <gtest/gtest.h>

#include "base/duration.hpp"

namespace brimlet {
namespace {

using namespace std::chrono_literals;

TEST(Duration, ParseAndFormat) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds value;
    std::string shown;
  };
  // Each row gives the input, the parsed value and the printed form. ".5m" shows a fraction with
  // no integer part, 30 s. "0" is the only bare number accepted without a unit.
  const Case cases[] = {
      {"2s", 2s, "2s"},
      {"10m", 10min, "10m0s"},
      {"1h30m", 90min, "1h30m0s"},
      {"1.5h", 90min, "1h30m0s"},
      {"90s", 90s, "1m30s"},
      {"300ms", 300ms, "300ms"},
      {"1.5s", 1500ms, "1.5s"},
      {"2h45m30.25s", 2h + 45min + 30250ms, "2h45m30.25s"},
      {"250us", 250us, "250\xC2\xB5s"},
      {"250\xC2\xB5s", 250us, "250\xC2\xB5s"},
      {"42ns", 42ns, "42ns"},
      {".5m", 30s, "30s"},
      {"0", 0s, "0s"},
      {"-3s", -3s, "-3s"},
      {"+3s", 3s, "3s"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().text();
    EXPECT_EQ(*d, c.value) << c.text;
    EXPECT_EQ(FormatDuration(*d), c.shown) << c.text;
  }
}

// The first three calls pin the exact error text. The loop only requires failure: empty input, a
// unit with no digits, a double dot, a trailing number with no unit, and an hour count too big for
// the nanosecond range.
TEST(Duration, Refused) {
  EXPECT_EQ(ParseDuration("abc").error().text(), "time: invalid duration \"abc\"");
  EXPECT_EQ(ParseDuration("10").error().text(), "time: missing unit in duration \"10\"");
  EXPECT_EQ(ParseDuration("3x").error().text(), "time: unknown unit \"x\" in duration \"3x\"");
  for (std::string bad : {"", "s", ".s", "1..2s", "-", "1s2", "99999999999h"}) EXPECT_FALSE(ParseDuration(bad)) << bad;
}

}  // namespace
}  // namespace brimlet
