// BDAT framing as the listener reads it: a command line, its size and LAST words, then
// exactly that many bytes of content. Sizes read as 32-bit decimals only, and the
// counted chunks add up to the bytes taken, whatever the transcript.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "base/text.hpp"
#include "fuzz.hpp"
#include "smtpd/parse.hpp"

using namespace brimlet;
using namespace brimlet::smtp::server;

namespace {

// What a size word means: a run of ASCII digits (leading zeros allowed) whose value fits 32 bits.
std::optional<std::uint64_t> SizeOf(std::string_view w) {
  if (w.empty()) return std::nullopt;
  for (char c : w)
    if (c < '0' || c > '9') return std::nullopt;
  while (w.size() > 1 && w.front() == '0') w.remove_prefix(1);
  if (w.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : w) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  if (v > UINT32_MAX) return std::nullopt;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::Text(data, size);
  std::uint64_t counted = 0, taken = 0;
  std::string message;
  bool last = false;
  while (!in.empty() && !last) {
    const std::size_t eol = in.find("\r\n");
    const std::string_view line = in.substr(0, eol == std::string_view::npos ? in.size() : eol + 2);
    in.remove_prefix(line.size());
    auto cmd = ParseCommand(line);
    if (!cmd || cmd->name != "BDAT") continue;
    const auto args = Fields(cmd->arg);
    for (const auto& w : args) FUZZ_CHECK(!w.empty() && Fields(w).size() == 1);
    if (args.empty() || args.size() > 2) continue;
    if (args.size() == 2 && text::AsciiUpper(args[1]) != "LAST") continue;
    const auto n = ParseUint32(args[0]);
    FUZZ_CHECK(n.has_value() == SizeOf(args[0]).has_value());
    if (!n) continue;
    FUZZ_CHECK(*n == *SizeOf(args[0]));
    // A size read back from its digits (leading zeros aside) is the same size.
    char digits[16];
    const auto printed = std::to_chars(digits, digits + sizeof digits, *n);
    FUZZ_CHECK(ParseUint32(std::string_view(digits, printed.ptr - digits)) == n);

    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(*n, in.size()));
    message.append(in.substr(0, chunk));
    in.remove_prefix(chunk);
    counted += *n;
    taken += chunk;
    last = args.size() == 2;
  }
  FUZZ_CHECK(message.size() == taken && taken <= counted);
  return 0;
}
