#pragma once
// Files that travel with a message (a mail's attachments and inline images), and how a
// file that does not go out is named in the text instead.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::types {

struct File {
  std::string name;  // as the sender named it, decoded; a label, never a path
  std::string type;  // "image/jpeg"
  // The decoded bytes, shared by every chunk and target of one message.
  std::shared_ptr<const std::string> data;

  std::size_t size() const { return data ? data->size() : 0; }
  bool IsImage() const;
  std::string_view bytes() const { return data ? std::string_view(*data) : std::string_view(); }
};

using Files = std::vector<File>;

// "Attachment: scan.pdf (1.2 MB)": a file named in the text.
std::string AttachmentLine(std::string_view name, std::uint64_t bytes);
// The same with " (too large to forward)", for a file over the service's limit.
std::string TooLargeLine(const File& file);
// text with each line appended on a line of its own.
std::string WithLines(std::string text, const std::vector<std::string>& lines);

// The files a service sends and the lines naming the rest: a file over maxBytes is named
// as too large, one that accept refuses is named as it would be without files.
struct FileChoice {
  std::vector<const File*> send;
  std::vector<std::string> named;
};
template <class Accept>
FileChoice ChooseFiles(const Files& files, std::size_t maxBytes, Accept accept) {
  FileChoice choice;
  for (const auto& f : files) {
    if (!accept(f)) choice.named.push_back(AttachmentLine(f.name, f.size()));
    else if (f.size() > maxBytes) choice.named.push_back(TooLargeLine(f));
    else choice.send.push_back(&f);
  }
  return choice;
}
inline FileChoice ChooseFiles(const Files& files, std::size_t maxBytes) {
  return ChooseFiles(files, maxBytes, [](const File&) { return true; });
}

inline constexpr std::size_t kMB = 1000 * 1000;
inline constexpr std::size_t kMiB = 1024 * 1024;

}  // namespace brimlet::types
