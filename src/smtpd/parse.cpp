#include "smtpd/parse.hpp"

#include <charconv>
#include <vector>

#include "base/base64.hpp"
#include "base/text.hpp"

namespace brimlet::smtp::server {

namespace {

// Upper case as text::ToUpper, quicker for the usual all-ASCII command.
std::string Upper(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return text::ToUpper(s);
  return text::AsciiUpper(s);
}

}  // namespace

Result<Command> ParseCommand(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (Upper(line).starts_with("STARTTLS")) return Command{"STARTTLS", ""};
  const std::size_t n = line.size();
  if (n == 0) return Command{};
  if (n < 4) return Fail("command too short: " + text::Quote(line));
  if (n == 4) return Command{Upper(line), ""};
  if (n == 5 || line[4] != ' ') return Fail("mangled command: " + text::Quote(line));
  return Command{Upper(line.substr(0, 4)), text::TrimSpace(line.substr(5))};
}

Result<std::string> PathParser::ParseReversePath() {
  if (s_.starts_with("<>")) {
    s_.remove_prefix(2);
    return std::string();
  }
  return ParsePath();
}

Result<std::string> PathParser::ParsePath() {
  const bool bracket = s_.starts_with('<');
  if (bracket) s_.remove_prefix(1);
  auto mailbox = ParseMailbox();
  if (!mailbox) return Fail(Error::Wrap("in mailbox", mailbox.error()));
  if (bracket) {
    if (!s_.starts_with('>')) return Fail("missing closing '>'");
    s_.remove_prefix(1);
  }
  return mailbox;
}

Result<std::string> PathParser::ParseMailbox() {
  if (s_.starts_with('@')) {
    auto colon = s_.find(':');
    if (colon == std::string_view::npos) return Fail("missing ':' after source route");
    s_.remove_prefix(colon + 1);
  }
  auto local = ParseLocalPart();
  if (!local) return Fail(Error::Wrap("in local part", local.error()));
  if (local->empty()) return Fail("empty local part");
  if (!s_.starts_with('@')) return Fail("missing '@' in mailbox");
  s_.remove_prefix(1);
  auto domain = ParseDomain();
  if (!domain) return Fail(Error::Wrap("in domain", domain.error()));
  return *local + "@" + *domain;
}

Result<std::string> PathParser::ParseLocalPart() {
  std::string out;
  if (s_.starts_with('"')) {
    s_.remove_prefix(1);
    for (;;) {
      if (s_.empty()) return Fail("malformed quoted-string");
      char c = s_.front();
      s_.remove_prefix(1);
      if (c == '"') return out;
      if (c == '\\') {
        if (s_.empty()) return Fail("malformed quoted-string");
        c = s_.front();
        s_.remove_prefix(1);
      }
      out += c;
    }
  }
  for (;;) {
    if (s_.empty() || s_.front() == '@') return out;
    switch (s_.front()) {
      case '(': case ')': case '<': case '>': case '[': case ']':
      case ':': case ';': case '\\': case ',': case '"': case ' ': case '\t':
        return Fail("malformed dot-string");
      default:
        out += s_.front();
        s_.remove_prefix(1);
    }
  }
}

Result<std::string> PathParser::ParseDomain() {
  std::size_t end = s_.find_first_of(" \t>");
  if (end == std::string_view::npos) end = s_.size();
  std::string domain(s_.substr(0, end));
  s_.remove_prefix(end);
  if (domain.empty()) return Fail("empty domain");
  return domain;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    auto r = text::DecodeRune(s, i);
    bool space = r.valid && text::IsSpace(r.cp);
    if (space && start != std::string_view::npos) {
      out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += r.len;
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

Result<Parameters> ParseArgs(std::string_view s) {
  Parameters params;
  for (const std::string& word : Fields(s)) {
    auto eq = word.find('=');
    if (eq == std::string::npos) {
      params[text::ToUpper(word)] = "";
    } else if (word.find('=', eq + 1) == std::string::npos) {
      params[text::ToUpper(word.substr(0, eq))] = word.substr(eq + 1);
    } else {
      return Fail("failed to parse arg string: " + text::Quote(word));
    }
  }
  return params;
}

namespace {

int UpperHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> DecodeXtext(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '+') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return Fail("incomplete hexchar");
    int hi = UpperHexValue(s[i + 1]), lo = UpperHexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return Fail("invalid hexchar");
    int c = hi * 16 + lo;
    if (c > 0x7F) return Fail("hexchar out of range");
    out += static_cast<char>(c);
    i += 2;
  }
  return out;
}

Result<std::string> DecodeSASLResponse(std::string_view s) {
  if (s == "=") return std::string();
  std::string in;
  for (char c : s)
    if (c != '\r' && c != '\n') in += c;
  auto out = base64::Decode(in);
  if (!out) return Fail("illegal base64 data");
  return std::move(*out);
}

Result<std::string> ParseHelloArgument(std::string_view arg) {
  std::string_view domain = arg.substr(0, arg.find(' '));
  if (domain.empty()) return Fail("invalid domain");
  return std::string(domain);
}

std::optional<std::uint32_t> ParseUint32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string_view> CutPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size() || text::AsciiUpper(s.substr(0, prefix.size())) != text::AsciiUpper(prefix))
    return std::nullopt;
  return s.substr(prefix.size());
}

}  // namespace brimlet::smtp::server
