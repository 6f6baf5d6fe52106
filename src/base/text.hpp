#pragma once
// Small text helpers shared by every module: UTF-8 decoding, Unicode-aware
// trimming and case changes, quoting as %q does, and Go-style verb formatting
// for the few texts whose format arrives at run time.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brimlet::text {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; an invalid byte yields (U+FFFD, 1).
struct Rune {
  char32_t cp;
  std::size_t len;
  bool valid;
};
Rune DecodeRune(std::string_view s, std::size_t i);
void AppendUTF8(std::string& out, char32_t cp);

// Code points of s; each invalid byte counts as one and becomes U+FFFD.
std::u32string Runes(std::string_view s);
std::string FromRunes(std::u32string_view r);
// s with every invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
bool ValidUTF8(std::string_view s);

bool IsSpace(char32_t c);
std::string TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// "1.2 MB", "512 B": decimal units, one decimal place from kB up.
std::string HumanSize(std::uint64_t bytes);

bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Double-quoted with escapes, as %q prints a text.
std::string Quote(std::string_view s);

// %v of a list of texts: "[a b c]".
std::string ListText(const std::vector<std::string>& items);

// Printf with Go verbs (%s %v %d %q %x %%) over already-typed values. A verb
// without a value prints "%!v(MISSING)"; surplus values are appended as Go does.
using Arg = std::variant<std::string, std::int64_t, std::uint64_t>;
std::string Sprintf(std::string_view format, const std::vector<Arg>& args);

// HTML escaping of & ' < > ".
std::string HTMLEscape(std::string_view s);

// A JSON string literal: invalid UTF-8 as \ufffd, U+2028/9 escaped, and <, > and & as
// \u00XX when escape_html is set.
void AppendJSONQuoted(std::string& out, std::string_view s, bool escape_html);

}  // namespace brimlet::text
