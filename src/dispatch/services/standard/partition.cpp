#include "dispatch/services/standard/partition.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

namespace brimlet::util {

namespace {
constexpr std::string_view kDocsBase = "https://brimlet.dev/docs";
constexpr std::string_view kDocsVersion = "v0.8";
}  // namespace

Partitioned PartitionMessage(std::string_view input, const types::MessageLimit& limits, std::int64_t distance) {
  Partitioned out;
  if (input.empty()) return out;
  const std::u32string runes = text::Runes(input);
  const auto count = static_cast<std::int64_t>(runes.size());
  const std::int64_t maxTotal = Min(count, limits.TotalChunkSize);
  const std::int64_t maxCount = limits.ChunkCount - 1;
  std::int64_t offset = 0;
  for (std::int64_t i = 0; i < maxCount; ++i) {
    std::int64_t end = offset + limits.ChunkSize;
    std::int64_t next = end;
    if (end >= maxTotal) {
      end = next = maxTotal;
    } else {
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
    if (static_cast<std::int64_t>(current.size()) == limits.ChunkCount ||
        total + limits.ChunkSize > limits.TotalChunkSize) {
      batches.push_back(std::move(current));
      current = {};
      total = 0;
    }
    std::u32string runes = text::Runes(line);
    auto length = static_cast<std::int64_t>(runes.size());
    if (length > limits.ChunkSize) {
      const std::int64_t keep = Max(limits.ChunkSize - 6, 0);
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

std::optional<url::Userinfo> URLUserPassword(std::string_view user, std::string_view password) {
  if (!password.empty()) return url::Userinfo::UserPassword(std::string(user), std::string(password));
  if (!user.empty()) return url::Userinfo::User(std::string(user));
  return std::nullopt;
}

bool IsNumeric(kind::Kind k) {
  using kind::Kind;
  return (k >= Kind::Int && k <= Kind::Uintptr) || k == Kind::Float32 || k == Kind::Float64 ||
         k == Kind::Complex64 || k == Kind::Complex128;
}

std::pair<std::string_view, int> StripNumberPrefix(std::string_view input) {
  if (!input.empty() && input[0] == '#') return {input.substr(1), 16};
  return {input, 0};
}

std::string DocsURL(std::string_view path) {
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  std::string out(kDocsBase);
  out += "/brimlet/";
  out += kDocsVersion;
  out += '/';
  out += path;
  return out;
}

types::LoggerPtr DiscardLogger() { return log::Discard(); }

}  // namespace brimlet::util
