#pragma once
// Turns a raw Internet message into what a person reads: the decoded subject as a title,
// and the text of the body (the plain part, or the text of the HTML part) followed by one
// line per attachment. Everything comes out as UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::mail {

struct Readable {
  std::string title;  // the decoded Subject, empty when absent
  std::string text;   // the body text and the attachment lines
  std::string from;   // the From and To headers, decoded; the Date header as written
  std::string to;
  std::string date;
};

// Nullopt when raw is not a MIME message that parses (the caller forwards the raw text).
std::optional<Readable> MakeReadable(std::string_view raw);

// The text of an HTML document: blocks as line breaks, links as "text (url)", scripts and
// styles dropped, runs of blank lines folded to one.
std::string HTMLToText(std::string_view html);

// "1.2 MB", "512 B": decimal units, one decimal place from kB up.
std::string HumanSize(std::uint64_t bytes);

}  // namespace brimlet::mail
