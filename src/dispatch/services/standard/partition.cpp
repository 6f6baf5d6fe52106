/*
 * Cuts text into message items counted in code points. PartitionMessage fills up to ChunkCount-1
 * items from one text, preferring to cut at a space or line feed, and counts what it left out.
 * MessageItemsFromLines gives each line its own item and batches them within the limits.
 */
#include "dispatch/services/standard/partition.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace brimlet::standard {

Partitioned PartitionMessage(std::string_view input, const types::MessageLimit& limits, std::int64_t distance) {
  Partitioned out;
  if (input.empty()) return out;
  const std::u32string runes = text::Runes(input);
  const auto count = static_cast<std::int64_t>(runes.size());
  const std::int64_t maxTotal = std::min(count, limits.TotalChunkSize);
  const std::int64_t maxCount = limits.ChunkCount - 1;
  std::int64_t offset = 0;
  for (std::int64_t i = 0; i < maxCount; ++i) {
    std::int64_t end = offset + limits.ChunkSize;
    std::int64_t next = end;
    if (end >= maxTotal) {
      end = next = maxTotal;
    } else {
      // Looks back from end, which is the first character of the next item, so a break found at
      // end cuts at exactly ChunkSize. Example: ChunkSize 10, distance 5, a space at index 8: the
      // item is 0..8, the next starts at 9, and the space is dropped.
      for (std::int64_t r = 0; r < distance; ++r) {
        const std::int64_t pos = end - r;
        if (pos < 0 || pos >= count) continue;
        const char32_t c = runes[static_cast<std::size_t>(pos)];
        if (c == U'\n' || c == U' ') {
          end = pos;
          next = pos + 1;
          break;
        }
      }
    }
    types::MessageItem item;
    if (end > offset) {
      item.Text = text::FromRunes(std::u32string_view(runes).substr(static_cast<std::size_t>(offset),
                                                                     static_cast<std::size_t>(end - offset)));
    }
    out.items.push_back(std::move(item));
    offset = next;
    if (offset >= maxTotal) break;
  }
  // Example: ChunkCount 3 allows two items; 25 characters without spaces at ChunkSize 10 stop at
  // offset 20, so 5 are omitted.
  out.omitted = count - offset;
  return out;
}

std::vector<std::vector<types::MessageItem>> MessageItemsFromLines(std::string_view plain,
                                                                   const types::MessageLimit& limits) {
  std::vector<std::vector<types::MessageItem>> batches;
  std::vector<types::MessageItem> current;
  std::int64_t total = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = plain.find('\n', start);
    const std::string_view line = plain.substr(start, nl == std::string_view::npos ? nl : nl - start);
    // Checked before each line, empty ones included: a batch closes when full or when one more
    // full-size line could pass TotalChunkSize.
    if (static_cast<std::int64_t>(current.size()) == limits.ChunkCount ||
        total + limits.ChunkSize > limits.TotalChunkSize) {
      batches.push_back(std::move(current));
      current = {};
      total = 0;
    }
    std::u32string runes = text::Runes(line);
    auto length = static_cast<std::int64_t>(runes.size());
    if (length > limits.ChunkSize) {
      // Example: ChunkSize 10 and a 15-character line keep 4 characters plus the six of " [...]";
      // total grows by the 4 kept.
      const std::int64_t keep = std::max<std::int64_t>(limits.ChunkSize - 6, 0);
      runes.resize(static_cast<std::size_t>(keep));
      runes += U" [...]";
      length = keep;
    }
    if (!runes.empty()) {
      types::MessageItem item;
      item.Text = text::FromRunes(runes);
      current.push_back(std::move(item));
      total += length;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

}  // namespace brimlet::standard
