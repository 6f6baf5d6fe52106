/*
 * Checks Encode and Decode both ways against fixed pairs, including bytes above ASCII and a zero
 * byte. Also checks that Decode refuses anything that is not whole, correctly padded
 * four-character groups.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace brimlet::base64 {
namespace {

TEST(Base64, TheStandardVectorsBothWays) {
  // RFC 4648, section 10, and bytes beyond ASCII.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(Encode(plain), coded) << coded;
    EXPECT_EQ(Decode(coded), plain) << coded;
  }
}

// Each input breaks a different rule: a short group, short or excess padding, data after padding,
// '=' inside a group, line breaks, or a character outside the alphabet.
TEST(Base64, DecodeTakesOnlyWholePaddedGroups) {
  for (std::string_view bad : {"Zg", "Zg=", "Zm9vY", "Z===", "Zg==Zg==", "Zm=v", "Zm9v\r\n", "Zm9-", "Zm 9"}) {
    EXPECT_FALSE(Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace brimlet::base64
