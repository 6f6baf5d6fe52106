// Message partitioning: items stay within the limits and, with the separators
// that were cut at, rebuild the start of the text; the rest is counted as omitted.

#include <algorithm>
#include <vector>

#include "base/text.hpp"
#include "fuzz.hpp"
#include "dispatch/services/standard/partition.hpp"

using namespace brimlet;

namespace {

bool IsCut(char32_t c) { return c == U'\n' || c == U' '; }

void CheckPartition(std::string_view in, const types::MessageLimit& limits, std::int64_t distance) {
  const auto got = standard::PartitionMessage(in, limits, distance);
  const std::u32string runes = text::Runes(in);
  const std::u32string_view all(runes);
  FUZZ_CHECK(static_cast<std::int64_t>(got.items.size()) <= std::max<std::int64_t>(limits.ChunkCount - 1, 0));
  // Where the previous item may have ended: one cut character may be dropped after it.
  std::vector<std::size_t> ends = {0};
  for (std::size_t i = 0; i < got.items.size(); ++i) {
    const std::u32string item = text::Runes(got.items[i].Text);
    FUZZ_CHECK(static_cast<std::int64_t>(item.size()) <= limits.ChunkSize);
    std::vector<std::size_t> next;
    for (std::size_t end : ends) {
      for (std::size_t start : {end, end + 1}) {
        if (start > end && (i == 0 || end >= all.size() || !IsCut(all[end]))) continue;
        if (all.substr(std::min(start, all.size()), item.size()) == item &&
            std::find(next.begin(), next.end(), start + item.size()) == next.end())
          next.push_back(start + item.size());
      }
    }
    FUZZ_CHECK(!next.empty());
    ends = std::move(next);
  }
  bool accounted = false;
  for (std::size_t end : ends) {
    const auto rest = static_cast<std::int64_t>(runes.size() - end);
    const bool within = static_cast<std::int64_t>(end) <= limits.TotalChunkSize;
    accounted |= within && (got.omitted == rest || (got.omitted == rest - 1 && IsCut(all[end])));
  }
  FUZZ_CHECK(accounted);
}

void CheckLines(std::string_view in, const types::MessageLimit& limits) {
  for (const auto& batch : standard::MessageItemsFromLines(in, limits)) {
    FUZZ_CHECK(static_cast<std::int64_t>(batch.size()) <= limits.ChunkCount);
    for (const auto& item : batch) {
      const auto n = static_cast<std::int64_t>(text::Runes(item.Text).size());
      FUZZ_CHECK(n > 0 && n <= std::max<std::int64_t>(limits.ChunkSize, 6));
      FUZZ_CHECK(item.Text.find('\n') == std::string::npos);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::Text(data, size);
  // Small limits from the first bytes reach every cut rule with short texts.
  const std::uint8_t a = fuzz::TakeByte(in), b = fuzz::TakeByte(in);
  const types::MessageLimit limits{1 + a % 16, 1 + b % 64, 1 + (a >> 4) % 8};
  CheckPartition(in, limits, (b >> 6) * 3);
  CheckLines(in, limits);
  // The limits of the one service that partitions.
  CheckPartition(in, {2000, 6000, 10}, 100);
  return 0;
}
