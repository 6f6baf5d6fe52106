#pragma once
// Helpers shared by the services and the configuration model: splitting text
// into message items within a service's limits, and a few small conversions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatch/contract/types.hpp"
#include "lib/kind.hpp"
#include "lib/url.hpp"

namespace brimlet::util {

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

// User information with the password when it is not empty, else with the user
// alone when that is not empty, else none.
std::optional<url::Userinfo> URLUserPassword(std::string_view user, std::string_view password);

bool IsNumeric(kind::Kind k);

// "#rest" gives {rest, 16}; anything else {input, 0} (base from the number's prefix).
std::pair<std::string_view, int> StripNumberPrefix(std::string_view input);

constexpr std::int64_t Min(std::int64_t a, std::int64_t b) { return a < b ? a : b; }
constexpr std::int64_t Max(std::int64_t a, std::int64_t b) { return a > b ? a : b; }

// The address of a page of the online documentation.
std::string DocsURL(std::string_view path);

// The shared logger that drops everything.
types::LoggerPtr DiscardLogger();

}  // namespace brimlet::util
