#pragma once
// Splitting text into message items within a service's limits.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/contract/types.hpp"

namespace brimlet::standard {

struct Partitioned {
  std::vector<types::MessageItem> items;
  std::int64_t omitted = 0;  // characters not placed in any item
};

// Cuts input into at most ChunkCount-1 items of at most ChunkSize characters
// (code points), looking back up to distance characters for a space or line feed.
Partitioned PartitionMessage(std::string_view input, const types::MessageLimit& limits, std::int64_t distance);

// One item per non-empty line, grouped into batches within the limits; lines
// longer than ChunkSize are shortened and end in " [...]".
std::vector<std::vector<types::MessageItem>> MessageItemsFromLines(std::string_view plain,
                                                                   const types::MessageLimit& limits);

}  // namespace brimlet::standard
