/*
 * Table tests for the command-line helpers: ParseCommand splits a line into an upper-cased verb
 * and a trimmed argument, PathParser reads one path and keeps what follows, ParseArgs builds the
 * ESMTP keyword map, DecodeXtext and DecodeSASLResponse decode parameter and AUTH data, and
 * ParseHelloArgument and CutPrefixFold take apart HELO and MAIL/RCPT arguments.
 */
#include <gtest/gtest.h>

#include "smtpd/parse.hpp"

namespace brimlet::smtp::server {
namespace {

TEST(ParseCommand, Table) {
  struct Case {
    std::string line;
    bool ok;
    std::string name, arg;
  };
  // An empty line parses with an empty verb; trailing CR LF, even with an extra CR, is stripped.
  // Only a space separates verb and argument (a tab fails for HELO), "HELO " with nothing after it
  // fails while "DATA \t" passes, and "STARTTLSxyz whatever" is taken as STARTTLS with no
  // argument, whereas "HELOx y" fails.
  const Case cases[] = {
      {"", true, "", ""},
      {"\r\n", true, "", ""},
      {"NOOP", true, "NOOP", ""},
      {"noop\r\n", true, "NOOP", ""},
      {"NOOP\r\r\n", true, "NOOP", ""},
      {"ehlo relaytest", true, "EHLO", "relaytest"},
      {"EHLO   a b  ", true, "EHLO", "a b"},
      {"MAIL FROM:<a@b>", true, "MAIL", "FROM:<a@b>"},
      {"starttls", true, "STARTTLS", ""},
      {"STARTTLSxyz whatever", true, "STARTTLS", ""},
      {"QUI", false, "", ""},
      {"HELO ", false, "", ""},
      {"HELO\tx", false, "", ""},
      {"HELOx y", false, "", ""},
      {"ab", false, "", ""},
      {"DATA \t", true, "DATA", ""},
  };
  // Rows expected to fail stop after the has_value check, since their name and arg are not filled
  // in.
  for (const auto& c : cases) {
    auto got = ParseCommand(c.line);
    ASSERT_EQ(got.has_value(), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(got->name, c.name) << c.line;
    EXPECT_EQ(got->arg, c.arg) << c.line;
  }
}

TEST(PathParser, Table) {
  struct Case {
    std::string in;
    bool reverse;
    bool ok;
    std::string address, rest;
  };
  // Angle brackets are optional, routes are dropped, quoted local parts lose their quotes and
  // backslash escapes, and "<>" passes only as a reverse path. rest keeps everything after the
  // path, including the leading space or tab.
  const Case cases[] = {
      {"<a@b>", false, true, "a@b", ""},
      {"a@b", false, true, "a@b", ""},
      {"<a@b> SIZE=10", false, true, "a@b", " SIZE=10"},
      {"<@route,@other:user@host>", false, true, "user@host", ""},
      {"<\"john doe\"@host>", false, true, "john doe@host", ""},
      {"<\"a\\\"b\"@host>", false, true, "a\"b@host", ""},
      {"<\"unterminated@host>", false, false, "", ""},
      {"<>", true, true, "", ""},
      {"<> BODY=8BITMIME", true, true, "", " BODY=8BITMIME"},
      {"<>", false, false, "", ""},
      {"<a@>", false, false, "", ""},
      {"<@b>", false, false, "", ""},
      {"<a>", false, false, "", ""},
      {"<a@b", false, false, "", ""},
      {"<a b@c>", false, false, "", ""},
      {"<a,b@c>", false, false, "", ""},
      {"<@route user@host>", false, false, "", ""},
      {"<a@b<c>", false, true, "a@b<c", ""},
      {"a@b\tx", false, true, "a@b", "\tx"},
  };
  for (const auto& c : cases) {
    PathParser p(c.in);
    auto got = c.reverse ? p.ParseReversePath() : p.ParsePath();
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(*got, c.address) << c.in;
    EXPECT_EQ(p.rest(), c.rest) << c.in;
  }
}

TEST(ParseArgs, Table) {
  // Keywords are upper-cased and values keep their case; a keyword given twice keeps the later
  // value (SIZE gives 200), a keyword without '=' maps to an empty value, and any second '=' makes
  // the whole parse fail.
  auto got = ParseArgs("  size=100 body=8BITMIME\tsmtputf8 SIZE=200 ");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Parameters{{"SIZE", "200"}, {"BODY", "8BITMIME"}, {"SMTPUTF8", ""}}));
  EXPECT_TRUE(ParseArgs("")->empty());
  EXPECT_TRUE(ParseArgs("AUTH=<>")) << "one equals sign is fine";
  EXPECT_EQ(ParseArgs("A=")->at("A"), "");
  EXPECT_FALSE(ParseArgs("A=b=c"));
  EXPECT_FALSE(ParseArgs("OK X==1"));
}

TEST(DecodeXtext, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  // An escape must be '+' and two upper-case hex digits up to 7F; a cut-short escape, a lower-case
  // or non-hex digit, or a value above 7F fails, and empty input decodes to empty.
  const Case cases[] = {
      {"plain@example.com", true, "plain@example.com"},
      {"a+2Bb@c", true, "a+b@c"},
      {"+3C+3E", true, "<>"},
      {"+7F", true, "\x7F"},
      {"+80", false, ""},
      {"+2b", false, ""},
      {"+2", false, ""},
      {"abc+", false, ""},
      {"+G0", false, ""},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    auto got = DecodeXtext(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
}

TEST(DecodeSASLResponse, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  // A lone "=" stands for an empty response; padding is required ("YQ" fails), '=' may only end
  // the data, and nothing may follow the padding.
  const Case cases[] = {
      {"=", true, ""},
      {"AHVzZXIAcGFzcw==", true, std::string("\0user\0pass", 10)},
      {"YWJj", true, "abc"},
      {"YWI=", true, "ab"},
      {"YQ==", true, "a"},
      {"YQ", false, ""},
      {"Y===", false, ""},
      {"YW=j", false, ""},
      {"!!!!", false, ""},
      {"YQ==YWJj", false, ""},
  };
  for (const auto& c : cases) {
    auto got = DecodeSASLResponse(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
}

TEST(ParseHelloArgument, FirstWord) {
  // Only the first space-separated word is kept; an empty argument fails.
  EXPECT_EQ(*ParseHelloArgument("a b"), "a");
  EXPECT_EQ(*ParseHelloArgument("relaytest"), "relaytest");
  EXPECT_FALSE(ParseHelloArgument(""));
}

TEST(CutPrefixFold, IgnoresCase) {
  // Case is ignored in the prefix; the rest after it comes back unchanged, and the result is empty
  // when the prefix, including its colon, is absent.
  EXPECT_EQ(CutPrefixFold("from:<a@b>", "FROM:"), "<a@b>");
  EXPECT_EQ(CutPrefixFold("To: x", "TO:"), " x");
  EXPECT_FALSE(CutPrefixFold("FROM <a@b>", "FROM:"));
  EXPECT_FALSE(CutPrefixFold("TO", "TO:"));
}

}  // namespace
}  // namespace brimlet::smtp::server
