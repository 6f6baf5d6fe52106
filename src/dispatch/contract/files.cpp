/*
 * Text helpers for files that travel with a message: the image test, and the lines that name a
 * file in the text instead of sending it.
 */
#include "dispatch/contract/files.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace brimlet::types {

// The type is lower-cased first, so "Image/PNG" counts as an image.
bool File::IsImage() const { return text::HasPrefix(text::AsciiLower(type), "image/"); }

std::string AttachmentLine(std::string_view name, std::uint64_t bytes) {
  return fmt::format("Attachment: {} ({})", name, text::HumanSize(bytes));
}

std::string TooLargeLine(const File& file) { return AttachmentLine(file.name, file.size()) + " (too large to forward)"; }

// A newline goes in only after non-empty text, so an empty text with lines "a" and "b" gives two
// lines and no leading newline.
std::string WithLines(std::string text, const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (!text.empty()) text += "\n";
    text += line;
  }
  return text;
}

}  // namespace brimlet::types
