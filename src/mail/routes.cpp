#include "mail/routes.hpp"

#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/text.hpp"

namespace brimlet::mail {

namespace {

bool GlobMatch(std::string_view pattern, std::string_view s) {
  // Iterative "*" matching with one backtrack point: linear enough for addresses.
  std::size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = i;
    } else if (p < pattern.size() && pattern[p] == s[i]) {
      ++p;
      ++i;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string Bare(std::string_view address) {
  std::string_view a = address;
  if (a.size() >= 2 && a.front() == '<' && a.back() == '>') a = a.substr(1, a.size() - 2);
  return text::ToLower(text::TrimSpace(a));
}

// A secret read from a file or the credentials directory, trimmed like the notification URL.
Result<std::string> ReadSecret(const std::string& path) {
  auto content = fs::ReadFile(path);
  if (!content) return Fail(content.error());
  return text::TrimSpace(*content);
}

}  // namespace

bool MatchRecipient(std::string_view pattern, std::string_view address) {
  const std::string p = Bare(pattern);
  const std::string a = Bare(address);
  if (p.find('@') != std::string::npos) return GlobMatch(p, a);
  auto at = a.rfind('@');
  return GlobMatch(p, at == std::string::npos ? std::string_view(a) : std::string_view(a).substr(0, at));
}

const Route* Routes::Match(std::string_view recipient) const {
  for (const auto& r : routes_) {
    if (MatchRecipient(r.match, recipient)) return &r;
  }
  return nullptr;
}

Result<Routes> Routes::Load(const std::string& path) {
  auto text = fs::ReadFile(path);
  if (!text) return Fail("routes file " + path + ": " + text.error().text());
  return Parse(*text, path);
}

namespace {

// The line of the first non-ASCII byte outside strings and comments, or 0. The TOML
// parser's handling of such bytes there is undefined behaviour, and TOML allows them
// nowhere else, so they are refused before it sees them.
int BareNonASCIILine(std::string_view text) {
  enum class In { kCode, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral } in = In::kCode;
  int line = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const std::string_view rest = text.substr(i);
    if (c == '\n') {
      ++line;
      if (in == In::kComment || in == In::kBasic || in == In::kLiteral) in = In::kCode;
      continue;
    }
    switch (in) {
      case In::kCode:
        if (static_cast<unsigned char>(c) >= 0x80) return line;
        if (c == '#') in = In::kComment;
        else if (rest.starts_with("\"\"\"")) in = In::kMultiBasic, i += 2;
        else if (rest.starts_with("'''")) in = In::kMultiLiteral, i += 2;
        else if (c == '"') in = In::kBasic;
        else if (c == '\'') in = In::kLiteral;
        break;
      case In::kComment:
        break;
      case In::kBasic:
        if (c == '\\') ++i;
        else if (c == '"') in = In::kCode;
        break;
      case In::kLiteral:
        if (c == '\'') in = In::kCode;
        break;
      case In::kMultiBasic:
        if (c == '\\') ++i;
        else if (rest.starts_with("\"\"\"")) in = In::kCode, i += 2;
        break;
      case In::kMultiLiteral:
        if (rest.starts_with("'''")) in = In::kCode, i += 2;
        break;
    }
  }
  return 0;
}

}  // namespace

Result<Routes> Routes::Parse(std::string_view text, std::string_view name) {
  auto fail = [&](int line, std::string_view problem) {
    return Fail(fmt::format("routes file {} line {}: {}", name, line, problem));
  };
  if (int line = BareNonASCIILine(text)) return fail(line, "non-ASCII character outside a string");
  toml::parse_result parsed = toml::parse(text, name);
  if (!parsed) {
    const auto& err = parsed.error();
    return fail(static_cast<int>(err.source().begin.line), err.description());
  }
  const toml::table& root = parsed.table();
  for (const auto& [key, node] : root) {
    if (key.str() != "route") return fail(static_cast<int>(node.source().begin.line), "unknown key " + text::Quote(key.str()));
  }
  Routes routes;
  const toml::node* list = root.get("route");
  if (list == nullptr) return routes;
  const toml::array* array = list->as_array();
  if (array == nullptr) return fail(static_cast<int>(list->source().begin.line), "\"route\" must be an array of tables ([[route]])");
  for (const toml::node& entry : *array) {
    const int line = static_cast<int>(entry.source().begin.line);
    const toml::table* t = entry.as_table();
    if (t == nullptr) return fail(line, "a route must be a table");
    Route r;
    r.line = line;
    int sources = 0;
    for (const auto& [key, value] : *t) {
      const int at = static_cast<int>(value.source().begin.line);
      const std::string k(key.str());
      const auto* s = value.as_string();
      if (s == nullptr) return fail(at, text::Quote(k) + " must be a string");
      const std::string v = s->get();
      if (k == "match") {
        if (text::TrimSpace(v).empty()) return fail(at, "\"match\" is empty");
        r.match = v;
      } else if (k == "url") {
        r.url = v;
        ++sources;
      } else if (k == "url_file") {
        auto secret = ReadSecret(v);
        if (!secret) return fail(at, "url_file: " + secret.error().text());
        r.url = std::move(*secret);
        ++sources;
      } else if (k == "url_credential") {
        const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
        if (dir == nullptr || *dir == '\0') return fail(at, "url_credential needs CREDENTIALS_DIRECTORY");
        // A credential name is one file name: it must not lead out of the directory.
        if (v.empty() || v.find('/') != std::string::npos || v[0] == '.') return fail(at, "url_credential must be a plain file name");
        auto secret = ReadSecret(std::string(dir) + "/" + v);
        if (!secret) return fail(at, "url_credential: " + secret.error().text());
        r.url = std::move(*secret);
        ++sources;
      } else if (k == "title" || k == "body") {
        auto tpl = tmpl::Template::Parse(v);
        if (!tpl) return fail(at, k + " template: " + tpl.error().text());
        (k == "title" ? r.title : r.body) = std::move(*tpl);
      } else {
        return fail(at, "unknown key " + text::Quote(k));
      }
    }
    if (r.match.empty()) return fail(line, "route without \"match\"");
    if (sources != 1) return fail(line, "a route needs exactly one of \"url\", \"url_file\", \"url_credential\"");
    if (text::TrimSpace(r.url).empty()) return fail(line, "the route's notification URL is empty");
    routes.routes_.push_back(std::move(r));
  }
  return routes;
}

}  // namespace brimlet::mail
