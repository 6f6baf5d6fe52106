/*
 * Checks the text helpers on code points beyond Latin-1. It covers one-to-one case mapping,
 * comparison by simple case folding, and Quote's choice between printing a character and escaping
 * it. It also covers the White_Space property behind IsSpace and TrimSpace, and HumanSize's
 * decimal units.
 */
#include <gtest/gtest.h>

#include "base/text.hpp"

using namespace brimlet;

namespace {

std::string U(std::u32string_view r) { return text::FromRunes(r); }

}  // namespace

// Simple one-to-one case mappings across scripts beyond Latin-1.
TEST(Text, CaseMappingBeyondLatin1) {
  struct Case {
    std::u32string in, upper, lower;
  };
  // Only single-character mappings apply. U+0130 lowers to plain i, U+0131 uppers to I, and U+017F
  // uppers to S. U+00DF keeps its form both ways. Final sigma uppers to capital sigma but is left
  // as is when lowered.
  const Case cases[] = {
      {U"\u0531\u0561", U"\u0531\u0531", U"\u0561\u0561"},        // Armenian
      {U"\u10A0\u10D0", U"\u10A0\u1C90", U"\u2D00\u10D0"},        // Georgian
      {U"\u13A0\uAB70\u13F8", U"\u13A0\u13A0\u13F0", U"\uAB70\uAB70\u13F8"},  // Cherokee
      {U"\u0180\u01C4\u01C5", U"\u0243\u01C4\u01C4", U"\u0180\u01C6\u01C6"},  // Latin Extended-B
      {U"\u0130\u0131\u017F\u00DF", U"\u0130IS\u00DF", U"i\u0131\u017F\u00DF"},
      {U"\u03C2\u0460", U"\u03A3\u0460", U"\u03C2\u0461"},        // final sigma, Cyrillic Extended
      {U"\U00010400\uFF21", U"\U00010400\uFF21", U"\U00010428\uFF41"},  // Deseret, full width
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::ToUpper(U(c.in)), U(c.upper)) << text::Quote(U(c.in));
    EXPECT_EQ(text::ToLower(U(c.in)), U(c.lower)) << text::Quote(U(c.in));
  }
}

TEST(Text, EqualFoldBySimpleFolding) {
  const std::tuple<std::u32string, std::u32string, bool> cases[] = {
      {U"Kelvin", U"\u212Aelvin", true}, {U"s", U"\u017F", true},   {U"\u00DF", U"\u1E9E", true},
      {U"\u03A3", U"\u03C2", true},      {U"\u01C5", U"\u01C6", true}, {U"\u13A0", U"\uAB70", true},
      {U"\u0130", U"i", false},          {U"\u0131", U"I", false},   {U"a", U"ab", false},
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(text::EqualFold(U(a), U(b)), want) << text::Quote(U(a));
}

TEST(Text, QuotePrintableByCategory) {
  const std::pair<std::u32string, std::string> cases[] = {
      {U"\u4E2D\u0301\U0001F600\uFFFD", "\"\xe4\xb8\xad\xcc\x81\xf0\x9f\x98\x80\xef\xbf\xbd\""},
      {U"\u00AD", "\"\\u00ad\""},          // soft hyphen (format)
      {U"\u200B", "\"\\u200b\""},          // zero width space (format)
      {U"\u3000", "\"\\u3000\""},          // space other than ASCII
      {U"\u0085", "\"\\u0085\""},          // control
      {U"\u0378", "\"\\u0378\""},          // unassigned
      {U"\U0002FFFE", "\"\\U0002fffe\""},  // unassigned
      {U"\uE000", "\"\\ue000\""},          // private use
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::Quote(U(in)), want);
}

TEST(Text, SpaceIsWhiteSpaceProperty) {
  // U+0085 and U+00A0 count as space. U+180E, U+200B and U+FEFF do not, and neither does the file
  // separator control.
  for (char32_t c : {U'\t', U'\v', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u2028', U'\u2029', U'\u3000'})
    EXPECT_TRUE(text::IsSpace(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'\x1c', U'\u00AD', U'\u180E', U'\u200B', U'\uFEFF', U'a'})
    EXPECT_FALSE(text::IsSpace(c)) << static_cast<unsigned>(c);
  // Trimming removes White_Space from both ends and stops at U+200B, which is not White_Space, so
  // it stays at the end.
  EXPECT_EQ(text::TrimSpace(U(U"\u3000\u2029 x\u200B\u00A0")), U(U"x\u200B"));
}

TEST(Text, HumanSizes) {
  // Units step by 1000 with one decimal: 1200 is 1.2 kB and 1,234,567 is 1.2 MB.
  EXPECT_EQ(text::HumanSize(0), "0 B");
  EXPECT_EQ(text::HumanSize(999), "999 B");
  EXPECT_EQ(text::HumanSize(1200), "1.2 kB");
  EXPECT_EQ(text::HumanSize(1'234'567), "1.2 MB");
  // 999,999 prints as 1.0 MB, not as a rounded 1000 kB.
  EXPECT_EQ(text::HumanSize(999'999), "1.0 MB");
}
