#include "mail/fold.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"

namespace brimlet::mail {

namespace {

// A listed headline is one line of at most this many bytes.
constexpr std::size_t kHeadlineBytes = 120;

std::string_view Trimmed(std::string_view s) {
  const std::size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// At most limit bytes of s, ending on a UTF-8 character, with "…" when cut.
std::string Shortened(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  std::size_t end = 0;
  while (end < s.size()) {
    const std::size_t next = end + text::DecodeRune(s, end).len;
    if (next > limit - 3) break;
    end = next;
  }
  return std::string(s.substr(0, end)) + "…";
}

bool Titled(const FoldItem& item) { return item.title && !Trimmed(*item.title).empty(); }

// The message's title, else its first non-blank line, else "(empty)".
std::string Headline(const FoldItem& item) {
  std::string_view line;
  if (Titled(item)) {
    line = Trimmed(*item.title);
  } else {
    std::string_view rest = item.text;
    while (!rest.empty() && line.empty()) {
      const std::size_t end = rest.find('\n');
      line = Trimmed(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  if (line.empty()) return "(empty)";
  const std::size_t end = line.find_first_of("\r\n");
  return Shortened(line.substr(0, end), kHeadlineBytes);
}

std::string Count(std::size_t n, std::string_view what) {
  return fmt::format("{} {}{}", n, what, n == 1 ? "" : "s");
}

}  // namespace

Outgoing Fold(const std::vector<FoldItem>& items, types::Takes takes) {
  const std::string title = Count(items.size(), "message");
  // Without a title of its own, the service gets it as the first line, out of the same chunk.
  const std::size_t budget = kChunkBytes - (takes.title ? 0 : title.size() + 2);

  std::vector<std::string> stamps;
  std::vector<std::string> heads;
  for (const auto& item : items) {
    stamps.push_back(clock::TimeOfDay(item.arrival));
    heads.push_back(Headline(item));
  }

  // The list, leaving room for the lines that say what it and the bodies leave out.
  const std::size_t reserve = 64;
  std::string text;
  std::size_t listed = 0;
  for (; listed < items.size(); ++listed) {
    std::string line = fmt::format("{} {}\n", stamps[listed], heads[listed]);
    if (text.size() + line.size() + reserve > budget) break;
    text += line;
  }
  if (listed < items.size()) text += fmt::format("… and {} more\n", items.size() - listed);

  // Whole messages, in arrival order, each that fits.
  std::size_t shown = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const bool titled = Titled(items[i]);
    std::string block = fmt::format("\n— {}{}{}\n", stamps[i], titled ? " " : "", titled ? heads[i] : "");
    block += Trimmed(items[i].text);
    block += '\n';
    if (text.size() + block.size() + reserve > budget) continue;
    text += block;
    ++shown;
  }
  if (shown < items.size()) text += fmt::format("\n{} left out\n", Count(items.size() - shown, "message"));

  types::Files files;
  std::optional<types::Priority> priority;
  for (const auto& item : items) {
    files.insert(files.end(), item.files.begin(), item.files.end());
    if (item.priority && (!priority || *item.priority > *priority)) priority = item.priority;
  }
  return Prepare(std::move(text), title, takes, std::move(files), priority);
}

}  // namespace brimlet::mail
