#pragma once
// Reads a multipart/form-data body back into its parts, so that tests compare what a
// service sent part by part (names, file names, types, bytes) rather than as text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::testpeers {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // set for a file part
  std::string type;                     // Content-Type, empty when absent
  std::string data;
};

namespace detail {
// The value of param="…" (or param=token) in a header value; nullopt when absent.
inline std::optional<std::string> Param(std::string_view header, std::string_view param) {
  std::size_t at = 0;
  while ((at = header.find(param, at)) != std::string_view::npos) {
    const bool starts = at == 0 || header[at - 1] == ' ' || header[at - 1] == ';';
    const std::size_t eq = at + param.size();
    if (!starts || eq >= header.size() || header[eq] != '=') {
      at = eq;
      continue;
    }
    std::string_view rest = header.substr(eq + 1);
    if (!rest.empty() && rest[0] == '"') {
      const std::size_t close = rest.find('"', 1);
      return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return std::string(rest.substr(0, rest.find(';')));
  }
  return std::nullopt;
}
}  // namespace detail

// The parts of body, or nullopt when contentType is not multipart/form-data with a
// boundary, or the body does not hold a closed sequence of well-formed parts.
inline std::optional<std::vector<FormPart>> ParseMultipart(std::string_view contentType, std::string_view body) {
  if (contentType.rfind("multipart/form-data", 0) != 0) return std::nullopt;
  auto boundary = detail::Param(contentType, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string delimiter = "--" + *boundary;
  if (body.rfind(delimiter + "\r\n", 0) != 0) return std::nullopt;
  std::vector<FormPart> parts;
  std::size_t at = delimiter.size() + 2;
  for (;;) {
    const std::size_t headEnd = body.find("\r\n\r\n", at);
    if (headEnd == std::string_view::npos) return std::nullopt;
    FormPart part;
    std::string_view head = body.substr(at, headEnd - at);
    while (!head.empty()) {
      const std::size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string key(line.substr(0, colon));
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
      if (key == "content-disposition") {
        if (value.rfind("form-data", 0) != 0) return std::nullopt;
        part.name = detail::Param(value, "name").value_or("");
        part.filename = detail::Param(value, "filename");
      } else if (key == "content-type") {
        part.type = std::string(value);
      }
    }
    const std::size_t dataStart = headEnd + 4;
    const std::size_t next = body.find("\r\n" + delimiter, dataStart);
    if (next == std::string_view::npos) return std::nullopt;
    part.data = std::string(body.substr(dataStart, next - dataStart));
    parts.push_back(std::move(part));
    at = next + 2 + delimiter.size();
    if (body.substr(at, 2) == "--") return parts;
    if (body.substr(at, 2) != "\r\n") return std::nullopt;
    at += 2;
  }
}

}  // namespace brimlet::testpeers
