#pragma once
// Turns a raw Internet message into what a person reads: the decoded subject as a title,
// and the text of every inline part (of alternatives the plain one, else the text of the
// HTML one) followed by one line per attachment. A part that does not parse keeps its
// text; a message in which nothing readable is found, or whose structure is too large to
// take apart cheaply, gives its raw body. Everything comes out as UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/contract/files.hpp"
#include "mail/routes.hpp"

namespace brimlet::mail {

struct Readable {
  std::string title;  // the decoded Subject, empty when absent
  std::string text;   // the body text and the attachment lines
  std::string from;   // the From and To headers, decoded; the Date header as written
  std::string to;
  std::string date;
  // With files asked for: the body text without the attachment lines, and the attachments
  // and inline images themselves, decoded, in the order of those lines.
  std::string body;
  types::Files files;
};

// Nullopt when raw is not a MIME message that parses (the caller forwards the raw text).
// withFiles also decodes every attachment, which costs their size in memory.
std::optional<Readable> MakeReadable(std::string_view raw, bool withFiles = false);

// The decoded subject and the priority level of a message, from its header block alone.
MailFacts ReadMailFacts(std::string_view raw);

// The text of an HTML document: blocks as line breaks, links as "text (url)", scripts and
// styles dropped, runs of blank lines folded to one.
std::string HTMLToText(std::string_view html);

}  // namespace brimlet::mail
