/*
 * Runtime counterparts of the URLPart helpers: the display name and following URL character of
 * each part, and the splitting of comma-separated part lists, where any unknown word ends the
 * process.
 */
#include "dispatch/format/field.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "base/text.hpp"

namespace brimlet::format {

std::string String(URLPart p) {
  switch (p) {
    case URLQuery: return "Query";
    case URLUser: return "User";
    case URLPassword: return "Password";
    case URLHost: return "Host";
    case URLPort: return "Port";
    case URLPath: return "Path";
  }
  // Values outside the switch, such as URLPath + 1 from "path2", print with their number; 6 gives
  // "URLPart(6)".
  return "URLPart(" + std::to_string(static_cast<std::int32_t>(p)) + ")";
}

char Suffix(URLPart p) {
  switch (p) {
    case URLUser: return ':';
    case URLPassword: return '@';
    case URLHost: return ':';
    default: return '/';
  }
}

URLPart ParseURLPart(std::string_view word) {
  int part = detail::URLPartOfWord(text::ToLower(word));
  if (part < 0) {
    // A fault in a record's declared metadata, not in user input.
    log::WriteAll(2, "invalid URLPart\n");
    std::exit(1);
  }
  return static_cast<URLPart>(part);
}

std::vector<URLPart> ParseURLParts(std::string_view text) {
  std::vector<URLPart> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(',', start);
    // Without a further comma end is npos and substr takes the rest; an empty piece, as in
    // "host,,port", parses as URLQuery.
    parts.push_back(ParseURLPart(text.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace brimlet::format
