/*
 * Reads and writes duration text: ParseDuration walks the string as number-and-unit groups, adding
 * each group's nanoseconds from kUnits to an unsigned total held at or below the int64 maximum,
 * and FormatDuration picks the largest fitting unit, with Fraction supplying the decimals.
 */
#include "base/duration.hpp"

#include <cstdint>
#include <limits>

#include "base/text.hpp"

namespace brimlet {

namespace {

struct Unit {
  std::string_view name;
  std::uint64_t ns;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // micro sign
    {"\xCE\xBCs", 1'000},  // Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// v's decimal digits after dividing by 10^digits, without trailing zeros ("" when none).
std::string Fraction(std::uint64_t v, int digits) {
  // Fills the places from the right, zero-padded: Fraction(500, 3) gives "500", trimmed to ".5".
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  while (!out.empty() && out.back() == '0') out.pop_back();
  return out.empty() ? out : "." + out;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string orig(s);
  auto invalid = [&] { return Fail("time: invalid duration " + text::Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, is the one number allowed without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return invalid();
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Refuses a digit whenever whole * 10 + 9 could pass the int64 maximum.
      if (whole > (kMax - 9) / 10) return invalid();
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    bool digits = i > 0;
    std::uint64_t frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      for (++i; i < s.size() && IsDigit(s[i]); ++i) {
        digits = true;
        if (scale > kMax / 10) continue;  // further digits are below a nanosecond
        frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
        scale *= 10;
      }
    }
    if (!digits) return invalid();
    s.remove_prefix(i);
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return Fail("time: missing unit in duration " + text::Quote(orig));
    const std::string_view name = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const auto& k : kUnits)
      if (k.name == name) unit = &k;
    if (!unit) return Fail("time: unknown unit " + text::Quote(name) + " in duration " + text::Quote(orig));
    if (whole > kMax / unit->ns) return invalid();
    std::uint64_t v = whole * unit->ns;
    // The fraction scales the unit in floating point: "1.5h" gives whole 1, frac 5, scale 10, so
    // 3600000000000 + 5 × 3600000000000 / 10 = 5400000000000 ns.
    v += static_cast<std::uint64_t>(static_cast<long double>(frac) * static_cast<long double>(unit->ns) /
                                    static_cast<long double>(scale));
    // Both the group and the running sum stay at or below the int64 maximum, so the negation below
    // cannot overflow.
    if (v > kMax || total > kMax - v) return invalid();
    total += v;
  }
  const auto signed_total = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(neg ? -signed_total : signed_total);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const bool neg = d.count() < 0;
  // Negating in unsigned arithmetic also yields the magnitude of the most negative count.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(d.count()) : static_cast<std::uint64_t>(d.count());
  std::string out = neg ? "-" : "";
  if (u == 0) return "0s";
  if (u < 1'000) return out + std::to_string(u) + "ns";
  if (u < 1'000'000) return out + std::to_string(u / 1'000) + Fraction(u % 1'000, 3) + "\xC2\xB5s";
  if (u < 1'000'000'000) return out + std::to_string(u / 1'000'000) + Fraction(u % 1'000'000, 6) + "ms";
  const std::uint64_t secs = u / 1'000'000'000;
  // From a second up, whole hours and minutes lead, and once hours appear minutes always follow:
  // 90.5 s gives "1m30.5s", 3600 s gives "1h0m0s".
  const std::uint64_t hours = secs / 3600, minutes = secs / 60 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + std::to_string(secs % 60) + Fraction(u % 1'000'000'000, 9) + "s";
}

}  // namespace brimlet
