/*
 * UTF-8 helpers built on DecodeRune, which reads one code point and its byte length or flags an
 * invalid byte; the other functions walk strings with it, and Unicode case and category beyond
 * ASCII come from utf8proc. They differ in what they do with invalid bytes: replace them, pass
 * them through, escape them, or stop.
 */
#include "base/text.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

namespace brimlet::text {

// Precondition: i < s.size(). Rejects overlong forms, surrogates and values past U+10FFFF; an
// invalid sequence reports length 1, so a caller steps over one byte and resynchronises.
Rune DecodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  // The six payload bits of the k-th following byte, or -1 when it is missing or not a
  // continuation byte.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // Leads 0xC0 and 0xC1 could only encode overlong forms of ASCII, so two-byte sequences start at
  // 0xC2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 >= 0) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2, true};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      char32_t cp = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3, true};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      char32_t cp = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
      if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4, true};
    }
  }
  return {kReplacement, 1, false};
}

void AppendUTF8(std::string& out, char32_t cp) {
  // Values no UTF-8 encoding may hold become U+FFFD; U+00E9, say, takes the two-byte branch and
  // gives 0xC3, 0xA9.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u32string Runes(std::string_view s) {
  std::u32string out;
  // A string never holds more code points than bytes.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    out += r.cp;
    i += r.len;
  }
  return out;
}

std::string FromRunes(std::u32string_view r) {
  std::string out;
  out.reserve(r.size());
  for (char32_t c : r) AppendUTF8(out, c);
  return out;
}

std::string ToValidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // Valid sequences are copied byte for byte; each invalid byte becomes one U+FFFD.
    if (r.valid) out.append(s.substr(i, r.len));
    else AppendUTF8(out, kReplacement);
    i += r.len;
  }
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
    default:
      // Latin-1 is settled by the list above, U+0085 and U+00A0 included; larger values fall
      // through to utf8proc.
      if (c < 0x100) return false;
  }
  // Beyond Latin-1 the white space characters are exactly the separators (Zs, Zl, Zp).
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::string TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    Rune r = DecodeRune(s, begin);
    // An invalid byte stops trimming, so it stays in the result.
    if (!r.valid || !IsSpace(r.cp)) break;
    begin += r.len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    Rune r = DecodeRune(s, start);
    // Stop unless the bytes from start decode as exactly one valid space ending at end; a stray
    // continuation byte fails the length test.
    if (!r.valid || start + r.len != end || !IsSpace(r.cp)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

namespace {

// Simple (one code point to one) case mappings.
char32_t LowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

char32_t UpperRune(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  if (c == 0xDF) return c;  // utf8proc gives U+1E9E, which is no simple mapping of U+00DF
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}

template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.valid) AppendUTF8(out, f(r.cp));
    else out += s[i];  // invalid bytes pass through untouched
    i += r.len;
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) { return MapRunes(s, LowerRune); }
std::string ToUpper(std::string_view s) { return MapRunes(s, UpperRune); }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

namespace {

// One member of c's simple case-folding class; the dotted and dotless I have
// case mappings but fold only to themselves.
char32_t FoldRune(char32_t c) {
  if (c == 0x130 || c == 0x131) return c;
  // Going through upper then lower case joins variants: U+017F (long s) maps to S then s, so
  // EqualFold treats it like s.
  return LowerRune(UpperRune(c));
}

}  // namespace

std::string HumanSize(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  static constexpr const char* units[] = {"kB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1000.0;
  int u = 0;
  // 999.95 rather than 1000 moves up a unit before one-decimal rounding could print "1000.0":
  // 999960 bytes give 0.99996 MB, shown as "1.0 MB". Values past the terabyte stay in TB.
  while (v >= 999.95 && u < 3) {
    v /= 1000.0;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  // Separate byte indices, because runes that match may differ in length, as the two-byte U+017F
  // and the one-byte s.
  while (i < a.size() && j < b.size()) {
    const Rune ra = DecodeRune(a, i), rb = DecodeRune(b, j);
    if (ra.cp != rb.cp && FoldRune(ra.cp) != FoldRune(rb.cp)) return false;
    i += ra.len;
    j += rb.len;
  }
  return i == a.size() && j == b.size();
}

// substr clamps, so a prefix longer than s simply fails to compare equal.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator splits into single code points, each invalid byte being its own part.
  if (sep.empty()) {
    for (std::size_t i = 0; i < s.size();) {
      Rune r = DecodeRune(s, i);
      out.emplace_back(s.substr(i, r.len));
      i += r.len;
    }
    return out;
  }
  // n separators always give n+1 parts: "a//b" on "/" gives "a", "", "b", and an empty s gives one
  // empty part.
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

namespace {

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  // Relies on utf8proc's category order, where Lu through So span letters, marks, numbers,
  // punctuation and symbols; separators, controls, format and unassigned characters fall outside.
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (!r.valid) {
      // An invalid byte is shown as \x with two hex digits and the scan moves on by one byte.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    char32_t c = r.cp;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintable(c)) out.append(s.substr(i, r.len));
        else if (c < 0x80) out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        else if (c < 0x10000) out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
    }
    i += r.len;
  }
  out += '"';
  return out;
}

std::string ListText(const std::vector<std::string>& items) { return "[" + Join(items, " ") + "]"; }

std::string Sprintf(std::string_view f, const std::vector<Arg>& args) {
  std::string out;
  std::size_t next = 0;
  auto as_text = [](const Arg& a) -> std::string {
    if (auto* s = std::get_if<std::string>(&a)) return *s;
    if (auto* i = std::get_if<std::int64_t>(&a)) return std::to_string(*i);
    return std::to_string(std::get<std::uint64_t>(a));
  };
  for (std::size_t i = 0; i < f.size(); ++i) {
    // A '%' that ends the format is copied as it is.
    if (f[i] != '%' || i + 1 >= f.size()) {
      out += f[i];
      continue;
    }
    char verb = f[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      // A verb with no argument left prints "%!d(MISSING)" for verb d; arguments left over after
      // the format are listed at the end as "%!(EXTRA a, b)".
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const Arg& a = args[next++];
    switch (verb) {
      case 'q': out += Quote(as_text(a)); break;
      case 'x':
        if (auto* s = std::get_if<std::string>(&a)) {
          for (unsigned char c : *s) out += fmt::format("{:02x}", c);
        } else if (auto* n = std::get_if<std::int64_t>(&a)) {
          // Hex of the magnitude with a sign in front, computed unsigned so the most negative
          // value works: -255 gives "-ff".
          out += *n < 0 ? fmt::format("-{:x}", -static_cast<std::uint64_t>(*n)) : fmt::format("{:x}", *n);
        } else {
          out += fmt::format("{:x}", std::get<std::uint64_t>(a));
        }
        break;
      // Any verb other than q and x prints the argument's plain text.
      default: out += as_text(a); break;
    }
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += as_text(args[k]);
    }
    out += ")";
  }
  return out;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

void AppendJSONQuoted(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  out.push_back('"');
}

}  // namespace brimlet::text
