/*
 * Loads a TOML routes file into Routes and picks the routes whose conditions a message's facts
 * meet. Load reads the file, and Parse rewrites the text so the TOML parser sees only ASCII. Parse
 * then checks every key, builds one RouteTarget per URL taken from a value, a file or the
 * credentials directory, and gives each target a reference that Find can look up. Select walks the
 * routes in file order and stops after the first matching route that lacks continue. Address
 * patterns are lower-cased '*' globs; a pattern without '@' is compared with the local part only.
 */
#include "mail/routes.hpp"

// Must come before the include: toml++ then reports failures in toml::parse_result instead of
// throwing.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/fs.hpp"
#include "dispatch/send.hpp"
#include "base/text.hpp"

namespace brimlet::mail {

namespace {

// Only '*' is special; every other pattern character must equal the input character. An empty
// pattern matches only empty input. Example: "a*c" against "abc" matches 'a', records the star at
// input 1, fails 'b' against 'c', retries with the star taking 'b', then matches 'c'.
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
      // Backtrack: let the last '*' swallow one more input character, and resume the pattern just
      // after it.
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Brackets are removed only when they are the first and last characters of the untrimmed text;
// trimming and lower-casing come after that.
std::string Bare(std::string_view address) {
  std::string_view a = address;
  if (a.size() >= 2 && a.front() == '<' && a.back() == '>') a = a.substr(1, a.size() - 2);
  return text::ToLower(text::TrimSpace(a));
}

// A secret read from a file or the credentials directory, trimmed like the notification URL.
Result<std::string> ReadSecret(const std::string& path) {
  // Trimming drops the trailing newline a secret file usually ends with.
  auto content = fs::ReadFile(path);
  if (!content) return Fail(content.error());
  return text::TrimSpace(*content);
}

}  // namespace

// Example: pattern "alerts*" against "<Alerts-db@host>" compares "alerts*" with "alerts-db" and
// matches. An address with no '@' is compared whole.
bool MatchRecipient(std::string_view pattern, std::string_view address) {
  const std::string p = Bare(pattern);
  const std::string a = Bare(address);
  if (p.find('@') != std::string::npos) return GlobMatch(p, a);
  auto at = a.rfind('@');
  return GlobMatch(p, at == std::string::npos ? std::string_view(a) : std::string_view(a).substr(0, at));
}

// Parse leaves takes unset, so this is meant to run after loading, once per target, with the URL
// as the callback's argument.
void Routes::Describe(const std::function<types::Takes(std::string_view url)>& takesOf) {
  for (auto& r : routes_) {
    for (auto& t : r.targets) t.takes = takesOf(t.url);
  }
}

// kMail hands on the message's own priority and kFixed the route's configured one; any other
// setting passes none.
std::optional<types::Priority> Route::Passes(types::Priority mail) const {
  switch (passPriority) {
    case PassPriority::kMail: return mail;
    case PassPriority::kFixed: return priority;
    default: return std::nullopt;
  }
}

namespace {

// An empty match or from sets no condition. Without mail facts the subject and min_priority
// conditions are not checked, so the route holds on addresses alone.
bool Holds(const Route& r, const Facts& f) {
  if (!r.match.empty() && !MatchRecipient(r.match, f.recipient)) return false;
  if (!r.from.empty() && !MatchRecipient(r.from, f.from)) return false;
  if (f.mail == nullptr) return true;
  if (r.subjectRE && !re2::RE2::PartialMatch(f.mail->subject, *r.subjectRE)) return false;
  if (r.minPriority && f.mail->priority < *r.minPriority) return false;
  return true;
}

}  // namespace

// Order follows the file. A route that holds but has continue unset ends the search, so later
// routes are reached only through routes with continue = true.
std::vector<const Route*> Routes::Select(const Facts& facts) const {
  std::vector<const Route*> out;
  for (const auto& r : routes_) {
    if (!Holds(r, facts)) continue;
    out.push_back(&r);
    if (!r.next) break;
  }
  return out;
}

// A linear search returning the first target with that reference. Parse also calls it while
// loading, to find references already taken.
const RouteTarget* Routes::Find(std::string_view ref) const {
  for (const auto& r : routes_) {
    for (const auto& t : r.targets) {
      if (t.ref == ref) return &t;
    }
  }
  return nullptr;
}

// Reports only the first target whose URL fails Check, with the line of the key that gave it;
// nullopt when every URL passes.
std::optional<std::string> FirstBadURL(const Routes& routes, std::string_view path) {
  for (const auto& r : routes.all()) {
    for (const auto& t : r.targets) {
      if (Error err = brimlet::Check(t.url); !err.ok())
        return fmt::format("Invalid notification URL from routes file {} line {}: {}", path, t.line, err);
    }
  }
  return std::nullopt;
}

// X-Priority wins when its first character is a digit from 1 to 5. Example: "2 (High)" gives High,
// "3" Normal, "5" Low. Otherwise Importance is tried, then Priority, whose values are compared
// case-insensitively. Anything else gives Normal.
types::Priority PriorityOf(std::string_view xPriority, std::string_view importance, std::string_view priority) {
  const std::string x = text::TrimSpace(xPriority);
  if (!x.empty() && x[0] >= '1' && x[0] <= '5') {
    return x[0] <= '2' ? types::Priority::High : x[0] == '3' ? types::Priority::Normal : types::Priority::Low;
  }
  if (auto level = types::ParsePriority(text::TrimSpace(importance))) return *level;
  const std::string p = text::AsciiLower(text::TrimSpace(priority));
  if (p == "urgent") return types::Priority::High;
  if (p == "non-urgent") return types::Priority::Low;
  return types::Priority::Normal;
}

Result<Routes> Routes::Load(const std::string& path) {
  auto text = fs::ReadFile(path);
  if (!text) return Fail("routes file " + path + ": " + text.error().text());
  return Parse(*text, path);
}

namespace {

// The TOML parser reaches undefined behaviour on many non-ASCII characters (its
// whitespace test is wrong for them), so it is given none: in strings they become
// escapes (a literal string holding any becomes the basic string of the same text), in
// comments they are dropped, and TOML allows them nowhere else. Lines stay as they are.
struct Rewritten {
  // The rewritten text, with the same line breaks as the input.
  std::string text;
  // Zero means the rewrite succeeded. On failure, problem views one of the literal messages passed
  // to fail.
  int bad_line = 0;  // the line the file cannot be taken at, and why
  std::string_view problem;
};

// The cast keeps bytes of 0x80 and above from reading as negative when char is signed.
bool IsASCII(char c) { return static_cast<unsigned char>(c) < 0x80; }

void AppendEscape(std::string& out, char32_t cp) {
  const auto n = static_cast<std::uint32_t>(cp);
  out += n > 0xFFFF ? fmt::format("\\U{:08X}", n) : fmt::format("\\u{:04X}", n);
}

// The literal string opening at text[0] (q quotes) written as a basic string, and the
// length it took in text; nullopt when it is not closed or not UTF-8.
std::optional<std::size_t> AppendLiteral(std::string_view text, std::size_t q, std::string& out) {
  const std::string_view delim = text.substr(0, q);
  // The search starts after the opening quotes, so the opening delimiter cannot also close the
  // string.
  std::size_t close = text.find(delim, q);
  if (close == std::string_view::npos) return std::nullopt;
  std::size_t end = close + q;
  // A single-quoted literal may not span lines.
  if (q == 1) {
    if (text.substr(0, close).find('\n') != std::string_view::npos) return std::nullopt;
  } else {
    // Up to two quotes before the closing three belong to the text.
    std::size_t run = 3;
    while (close + run < text.size() && text[close + run] == '\'') ++run;
    if (run > 5) return std::nullopt;
    close += run - 3;
    end = close + 3;
  }
  const std::string_view body = text.substr(q, close - q);
  // Pure ASCII needs no rewrite and is copied, quotes included, exactly as written.
  if (std::all_of(body.begin(), body.end(), IsASCII)) {
    out.append(text.substr(0, end));
    return end;
  }
  // Literal strings have no escapes, so a backslash or double quote in their text must be escaped
  // once it sits in a basic string. Newlines of a multi-line literal are copied as they are.
  const std::string_view quote = q == 3 ? "\"\"\"" : "\"";
  out += quote;
  for (std::size_t j = 0; j < body.size();) {
    if (IsASCII(body[j])) {
      if (body[j] == '\\' || body[j] == '"') out += '\\';
      out += body[j++];
      continue;
    }
    const text::Rune r = text::DecodeRune(body, j);
    if (!r.valid) return std::nullopt;
    AppendEscape(out, r.cp);
    j += r.len;
  }
  out += quote;
  // The length consumed counts from the opening quote, which lets the caller skip it and count its
  // newlines.
  return end;
}

Rewritten AsciiOnly(std::string_view text) {
  Rewritten r;
  std::string& out = r.text;
  out.reserve(text.size());
  // kBasic is a single-line "..." string and kMultiBasic a """...""" string. Literal strings are
  // handled whole by AppendLiteral, so they need no state.
  enum class In { kCode, kComment, kBasic, kMultiBasic } in = In::kCode;
  int line = 1;
  auto fail = [&](std::string_view problem) {
    r.bad_line = line;
    r.problem = problem;
    return r;
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const std::string_view rest = text.substr(i);
    // A newline ends a comment. It also ends a single-line basic string, which the parser will
    // then refuse as unclosed.
    if (c == '\n') {
      ++line;
      if (in == In::kComment || in == In::kBasic) in = In::kCode;
      out += c;
      ++i;
      continue;
    }
    // Non-ASCII is refused in code, escaped in strings and dropped from comments.
    if (!IsASCII(c)) {
      if (in == In::kCode) return fail("non-ASCII character outside a string");
      const text::Rune r = text::DecodeRune(text, i);
      if (!r.valid) return fail("invalid UTF-8");
      if (in != In::kComment) AppendEscape(out, r.cp);
      i += r.len;
      continue;
    }
    // When AppendLiteral fails, control falls through and the quote is copied alone, so the parser
    // reports the bad string.
    if (in == In::kCode && c == '\'') {
      // An unclosed one goes on as it is, for the parser to refuse.
      const std::size_t q = rest.starts_with("'''") ? 3 : 1;
      if (auto took = AppendLiteral(rest, q, out)) {
        // Newlines inside a multi-line literal still count, so later error lines stay right.
        line += static_cast<int>(std::count(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(*took), '\n'));
        i += *took;
        continue;
      }
    } else if (in == In::kCode && c == '#') {
      in = In::kComment;
    } else if (in == In::kCode && rest.starts_with("\"\"\"")) {
      in = In::kMultiBasic;
      // Two quotes are written here and the shared step below writes the third, so all three are
      // copied while the state changes.
      out += "\"\"";
      i += 2;
    } else if (in == In::kCode && c == '"') {
      in = In::kBasic;
    } else if ((in == In::kBasic || in == In::kMultiBasic) && c == '\\' && i + 1 < text.size()) {
      // A backslash and the character after it are copied as a pair, so an escaped quote cannot
      // end the string. A line-ending backslash in a multi-line string still counts its newline.
      if (!IsASCII(text[i + 1])) return fail("invalid escape sequence");
      line += text[i + 1] == '\n';
      out += rest.substr(0, 2);
      i += 2;
      continue;
    } else if (in == In::kBasic && c == '"') {
      in = In::kCode;
    } else if (in == In::kMultiBasic && rest.starts_with("\"\"\"")) {
      in = In::kCode;
      out += "\"\"";
      i += 2;
    }
    out += c;
    ++i;
  }
  return r;
}

}  // namespace

// Every error names the file and the line. Rewriting keeps line breaks, so toml++'s line numbers
// match the file as written.
Result<Routes> Routes::Parse(std::string_view text, std::string_view name) {
  auto fail = [&](int line, std::string_view problem) {
    return Fail(fmt::format("routes file {} line {}: {}", name, line, problem));
  };
  const Rewritten ascii = AsciiOnly(text);
  if (ascii.bad_line) return fail(ascii.bad_line, ascii.problem);
  toml::parse_result parsed = toml::parse(std::string_view(ascii.text), name);
  if (!parsed) {
    const auto& err = parsed.error();
    return fail(static_cast<int>(err.source().begin.line), err.description());
  }
  const toml::table& root = parsed.table();
  // Only "route" is allowed at the top level.
  for (const auto& [key, node] : root) {
    if (key.str() != "route") return fail(static_cast<int>(node.source().begin.line), "unknown key " + text::Quote(key.str()));
  }
  Routes routes;
  const toml::node* list = root.get("route");
  // A file without routes loads as empty Routes, not as an error.
  if (list == nullptr) return routes;
  const toml::array* array = list->as_array();
  if (array == nullptr) return fail(static_cast<int>(list->source().begin.line), "\"route\" must be an array of tables ([[route]])");
  for (const toml::node& entry : *array) {
    const int line = static_cast<int>(entry.source().begin.line);
    const toml::table* t = entry.as_table();
    if (t == nullptr) return fail(line, "a route must be a table");
    Route r;
    r.line = line;
    int singles = 0;
    // A URL from a value of url, url_file or url_credential (and their list forms).
    auto urlFrom = [&](std::string_view kind, const std::string& v, int at) -> Error {
      RouteTarget target;
      target.line = at;
      if (kind == "url") {
        target.url = v;
      } else if (kind == "url_file") {
        auto secret = ReadSecret(v);
        if (!secret) return Error::New(fmt::format("url_file: {}", secret.error().text()));
        target.url = std::move(*secret);
      } else {
        const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
        if (dir == nullptr || *dir == '\0') return Error::New("url_credential needs CREDENTIALS_DIRECTORY");
        // A credential name is one file name: it must not lead out of the directory.
        if (v.empty() || v.find('/') != std::string::npos || v[0] == '.') {
          return Error::New("url_credential must be a plain file name");
        }
        auto secret = ReadSecret(std::string(dir) + "/" + v);
        if (!secret) return Error::New(fmt::format("url_credential: {}", secret.error().text()));
        target.url = std::move(*secret);
      }
      r.targets.push_back(std::move(target));
      return {};
    };
    for (const auto& [key, value] : *t) {
      const int at = static_cast<int>(value.source().begin.line);
      const std::string k(key.str());
      if (k == "continue") {
        const auto* b = value.as_boolean();
        if (b == nullptr) return fail(at, "\"continue\" must be true or false");
        r.next = b->get();
        continue;
      }
      // The kind is the key without its trailing 's'; for example, "url_files" items are read as
      // "url_file". Every item takes the line of the list's key.
      if (k == "urls" || k == "url_files" || k == "url_credentials") {
        const auto* list = value.as_array();
        if (list == nullptr || list->empty()) return fail(at, text::Quote(k) + " must be a list of strings");
        for (const toml::node& item : *list) {
          const auto* s = item.as_string();
          if (s == nullptr) return fail(at, text::Quote(k) + " must be a list of strings");
          if (Error err = urlFrom(std::string_view(k).substr(0, k.size() - 1), s->get(), at); !err.ok()) {
            return fail(at, err.text());
          }
        }
        continue;
      }
      const auto* s = value.as_string();
      if (s == nullptr) return fail(at, text::Quote(k) + " must be a string");
      const std::string v = s->get();
      if (k == "match" || k == "from") {
        if (text::TrimSpace(v).empty()) return fail(at, text::Quote(k) + " is empty");
        (k == "match" ? r.match : r.from) = v;
      } else if (k == "subject") {
        // Subject patterns ignore case. With logging off, a bad pattern is reported only through
        // fail. Select applies them with PartialMatch, so they can match anywhere in the subject.
        re2::RE2::Options options;
        options.set_case_sensitive(false);
        options.set_log_errors(false);
        auto re = std::make_shared<const re2::RE2>(v, options);
        if (!re->ok()) return fail(at, "subject pattern: " + re->error());
        r.subject = v;
        r.subjectRE = std::move(re);
      } else if (k == "url" || k == "url_file" || k == "url_credential") {
        // Only the singular keys are counted; the list forms add targets without raising singles.
        ++singles;
        if (Error err = urlFrom(k, v, at); !err.ok()) return fail(at, err.text());
      } else if (k == "priority") {
        if (text::EqualFold(v, "mail")) {
          r.passPriority = PassPriority::kMail;
        } else if (auto level = types::ParsePriority(v)) {
          r.passPriority = PassPriority::kFixed;
          r.priority = *level;
        } else {
          return fail(at, "\"priority\" must be \"mail\", \"high\", \"normal\" or \"low\"");
        }
      } else if (k == "min_priority") {
        auto level = types::ParsePriority(v);
        if (!level) return fail(at, "\"min_priority\" must be \"high\", \"normal\" or \"low\"");
        r.minPriority = level;
      } else if (k == "title" || k == "body") {
        auto tpl = tmpl::Template::Parse(v);
        if (!tpl) return fail(at, k + " template: " + tpl.error().text());
        (k == "title" ? r.title : r.body) = std::move(*tpl);
      } else {
        return fail(at, "unknown key " + text::Quote(k));
      }
    }
    // A route needs at least one condition: match, from or subject.
    if (r.match.empty() && r.from.empty() && r.subject.empty()) return fail(line, "route without \"match\"");
    if (singles > 1 || r.targets.empty()) {
      return fail(line, "a route needs exactly one of \"url\", \"url_file\", \"url_credential\"");
    }
    for (const auto& target : r.targets) {
      if (text::TrimSpace(target.url).empty()) return fail(line, "the route's notification URL is empty");
    }
    // A route of a recipient pattern and one URL keeps the reference spools already hold.
    const bool plain = r.from.empty() && r.subject.empty();
    for (std::size_t i = 0; i < r.targets.size(); ++i) {
      std::string ref = "route:" + r.match;
      if (!plain || i > 0) ref += fmt::format("|from={}|subject={}#{}", r.from, r.subject, i);
      // Routes of the same conditions: the later ones are told apart by their line.
      if (routes.Find(ref)) ref += fmt::format("@{}", r.line);
      r.targets[i].ref = std::move(ref);
    }
    // Set when any route needs facts from the message headers: a subject pattern, a minimum
    // priority or the mail's own priority.
    routes.readsHeaders_ = routes.readsHeaders_ || r.subjectRE || r.minPriority ||
                           r.passPriority == PassPriority::kMail;
    routes.routes_.push_back(std::move(r));
  }
  return routes;
}

}  // namespace brimlet::mail
