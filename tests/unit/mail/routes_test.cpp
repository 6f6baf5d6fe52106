/*
 * Checks Routes, which parses a TOML routes file into Route entries and picks the ones a message
 * reaches. A route holds conditions on recipient, sender, subject and least level, plus an
 * optional level to pass, a continue flag and one or more targets. Each target keeps its URL, the
 * line it was read on and a reference string that Find maps back to it. Select walks the routes in
 * file order and stops at the first one that holds, unless that route continues. Parse errors name
 * the file and line and never echo a value; a URL can also come from a file or from
 * CREDENTIALS_DIRECTORY.
 */
#include "mail/routes.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace brimlet::mail {
namespace {

// The route that takes a recipient, as the relay picks it.
const Route* First(const Routes& routes, std::string_view recipient) {
  const auto chosen = routes.Select({.recipient = recipient});
  return chosen.empty() ? nullptr : chosen.front();
}

TEST(Routes, Matching) {
  struct {
    const char* pattern;
    const char* address;
    bool match;
  } cases[] = {
      {"alerts@lan", "<Alerts@LAN>", true},   {"alerts@lan", "alerts@lan.example", false},
      {"alerts", "alerts@anything", true},    {"alerts", "alert@x", false},
      {"alerts@*", "alerts@nas.lan", true},   {"*@backup.lan", "job1@backup.lan", true},
      {"*@backup.lan", "job1@backup.lan.evil", false}, {"print*", "printer3@office", true},
      {"*", "anyone@any", true},              {"a*b*c@x", "aXXbYYc@x", true}, {"a*b*c@x", "aXXbYY@x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchRecipient(c.pattern, c.address), c.match) << c.pattern << " " << c.address;
}

TEST(Routes, FirstMatchingRouteWinsAndTemplatesRender) {
  auto routes = Routes::Parse(R"(
[[route]]
match = "alerts@*"
url = "logger://"
title = "[{{.from}}] {{.subject}}"

[[route]]
match = "*"
url = "generic+http://127.0.0.1:1/x"
)", "r.toml");
  ASSERT_TRUE(routes) << routes.error().text();
  ASSERT_EQ(routes->all().size(), 2u);
  EXPECT_EQ(First(*routes, "<alerts@nas>")->targets.at(0).url, "logger://");
  EXPECT_EQ(First(*routes, "other@nas")->line, 7);
  // Template fields such as {{.from}} are filled from the map passed to Execute.
  auto title = First(*routes, "alerts@x")->title->Execute({{"from", "nas"}, {"subject", "full"}});
  EXPECT_EQ(*title, "[nas] full");
}

TEST(Routes, KeepTheLineOfEachURL) {
  auto routes = Routes::Parse(R"([[route]]
match = "a"
title = "t"
url = "logger://"

[[route]]
url = "logger://x"
match = "b"
)", "r.toml");
  ASSERT_TRUE(routes) << routes.error().text();
  ASSERT_EQ(routes->all().size(), 2u);
  EXPECT_EQ(routes->all()[0].targets.at(0).line, 4);
  EXPECT_EQ(routes->all()[1].targets.at(0).line, 7);
}

TEST(Routes, ErrorsNameTheLineAndKeepSecretsOut) {
  struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"[[route]]\nmatch = \"a\"\nurl = \"discord://s3cret@1\"\nbogus = \"s3cret\"\n",
       "routes file r.toml line 4: unknown key \"bogus\""},
      {"[[route]]\nurl = \"discord://s3cret@1\"\n", "routes file r.toml line 1: route without \"match\""},
      {"[[route]]\nmatch = \"a\"\n", "routes file r.toml line 1: a route needs exactly one of \"url\", \"url_file\", \"url_credential\""},
      {"[[route]]\nmatch = \"a\"\nurl = \"x\"\nurl_file = \"/nope\"\n", "routes file r.toml line 4: url_file: "},
      {"[[route]]\nmatch = \"a\"\nurl = \"discord://s3cret@1\"\ntitle = \"{{.x\"\n", "routes file r.toml line 4: title template: "},
      {"[[route]]\nmatch = 3\n", "routes file r.toml line 2: \"match\" must be a string"},
      {"route = \"s3cret\"\n", "routes file r.toml line 1: \"route\" must be an array of tables ([[route]])"},
      {"[[route]]\nmatch = \"a\"\nurl = \"discord://s3cret@1\n", "routes file r.toml line 3: "},
      {"[[route]]\nmatch = \"a\"\nurl_credential = \"../etc/passwd\"\n", "routes file r.toml line 3: url_credential"},
      {"[[route]]\nmatch = \"a\"\nurl = \"discord://s3cret@1\"\n\xc3\x87 = \"v\"\n",
       "routes file r.toml line 4: non-ASCII character outside a string"},
      {"[[route]]\nmatch = \"a\"\nurl = \"discord://s3cret@1\\\xc3\xa9\"\n", "routes file r.toml line 3: invalid escape sequence"},
      {"[[route]]\nmatch = \"a\"\nurl = \"discord://s3cret@1\xff\"\n", "routes file r.toml line 3: invalid UTF-8"},
      {"[[route]]\nmatch = \"a\"\nurl = 'discord://s3cret@1\n\xc3\xa9'\n", "routes file r.toml line 4: non-ASCII character outside a string"},
      // Once the parser has failed, non-ASCII text it would have read as code must not reach it.
      {std::string("our=0\0\"AA\"\"\0uu[[\0z999\xc7\xa0lerts = #'\"l\"", 36), "routes file r.toml line 1: "},
  };
  ::setenv("CREDENTIALS_DIRECTORY", "/tmp", 1);
  // CREDENTIALS_DIRECTORY is set above, so the url_credential case is judged with a directory
  // present; its "../" name must still fail.
  for (const auto& c : cases) {
    // A missing key is reported at the [[route]] header line, and a bad value at its own line.
    auto r = Routes::Parse(c.text, "r.toml");
    ASSERT_FALSE(r) << c.text;
    // rfind at 0 checks only the prefix, so the parser's wording after "line N: " may vary.
    EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
    EXPECT_EQ(r.error().text().find("s3cret"), std::string::npos) << r.error().text();
  }
  ::unsetenv("CREDENTIALS_DIRECTORY");
}

TEST(Routes, NonASCIIInStringsAndComments) {
  // UTF-8 is accepted in comments and in basic, literal and multi-line strings of both kinds, and
  // match and url keep the bytes as written.
  auto r = Routes::Parse("# r\xc3\xa9sum\xc3\xa9\n[[route]]\nmatch = \"caf\xc3\xa9@*\" # \xc3\xa9\n"
                         "url = 'generic://h/\xc3\xa9'\ntitle = \"\"\"\n\xc3\xa9 \\\"\xc3\xa9\n\"\"\"\n"
                         "body = \'\'\'\xc3\xa9\'\'\'\n",
                         "r.toml");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->all().size(), 1u);
  EXPECT_EQ(r->all()[0].match, "caf\xc3\xa9@*");
  EXPECT_EQ(r->all()[0].targets.at(0).url, "generic://h/\xc3\xa9");
}

// Literal strings keep their text to the byte, backslashes and quotes included, whether or
// not they hold non-ASCII characters.
TEST(Routes, LiteralStringsKeepTheirText) {
  struct Case {
    std::string literal, want;
  } cases[] = {
      {"'C:\\a \"q\" \xc3\xa9'", "C:\\a \"q\" \xc3\xa9"},
      {"'C:\\a \"q\"'", "C:\\a \"q\""},
      {"'''\n\xc3\xa9 \\n\n\xf0\x9f\x94\x94'''", "\xc3\xa9 \\n\n\xf0\x9f\x94\x94"},
      {"'''\xc3\xa9 ''it'''''", "\xc3\xa9 ''it''"},
  };
  for (const auto& c : cases) {
    // A second route follows each literal, so its header line shows whether the newlines inside
    // the literal were counted.
    auto r = Routes::Parse("[[route]]\nmatch = \"a\"\nurl = " + c.literal + "\n[[route]]\nmatch = \"b\"\nurl = \"x\"\n",
                           "r.toml");
    ASSERT_TRUE(r) << c.literal << ": " << r.error().text();
    ASSERT_EQ(r->all().size(), 2u) << c.literal;
    EXPECT_EQ(r->all()[0].targets.at(0).url, c.want) << c.literal;
    EXPECT_EQ(r->all()[1].line, 4 + std::count(c.literal.begin(), c.literal.end(), '\n')) << c.literal;
  }
}

TEST(Routes, SecretsByReference) {
  // A directory unique to this process holds one credential, padded with spaces and a newline that
  // Parse trims.
  auto dir = std::filesystem::temp_directory_path() / ("routes-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "chat") << "  logger://\n";
  ::setenv("CREDENTIALS_DIRECTORY", dir.c_str(), 1);
  auto r = Routes::Parse("[[route]]\nmatch = \"a\"\nurl_credential = \"chat\"\n[[route]]\nmatch = \"b\"\nurl_file = \"" +
                             (dir / "chat").string() + "\"\n",
                         "r.toml");
  ::unsetenv("CREDENTIALS_DIRECTORY");
  // The directory is removed before the checks, so both URLs were read during Parse, once by name
  // under CREDENTIALS_DIRECTORY and once by path.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(First(*r, "a@x")->targets.at(0).url, "logger://");
  EXPECT_EQ(First(*r, "b@x")->targets.at(0).url, "logger://");
}

}  // namespace
}  // namespace brimlet::mail

namespace brimlet::mail {
namespace {

const char* kSite = R"([[route]]
match = "cam*@*"
urls = ["logger://chat-a", "logger://chat-b"]
priority = "high"
continue = true

[[route]]
from = "nas@lan"
url = "logger://nas"
priority = "mail"

[[route]]
match = "ops"
from = "*@backup.lan"
url = "logger://backup"

[[route]]
subject = "^cron:"
min_priority = "normal"
url = "logger://cron"
priority = "low"

[[route]]
subject = "(?-i)^URGENT"
url = "logger://urgent"

[[route]]
match = "cam*@*"
url = "logger://cams-archive"
)";

// The URLs a message reaches for one recipient, each with the level passed ("-" for none).
std::vector<std::string> Reached(const Routes& routes, std::string from, std::string to, const MailFacts* mail) {
  // Passes gets the mail's level, or Normal when no mail is given. It yields the level the target
  // is sent at, or none, which is shown as "-".
  std::vector<std::string> out;
  for (const Route* r : routes.Select({.from = from, .recipient = to, .mail = mail})) {
    const auto passed = r->Passes(mail ? mail->priority : types::Priority::Normal);
    for (const auto& t : r->targets) out.push_back(t.url + " " + std::string(passed ? types::String(*passed) : "-"));
  }
  return out;
}

TEST(RoutesSelect, SenderSubjectPriorityAndContinue) {
  auto routes = Routes::Parse(kSite, "site.toml");
  ASSERT_TRUE(routes) << routes.error().text();
  using P = types::Priority;
  struct Case {
    const char* what;
    std::string from, to, subject;
    P level;
    std::vector<std::string> reached;
  };
  // Worked through: cam2@lan holds route 0, which continues, and then the last route. Priority
  // "mail" passes the mail's own level, "high" forces high, and routes without a priority pass
  // none. Subjects match without regard to case unless the pattern turns case on with (?-i), and
  // min_priority "normal" turns a Low mail away.
  const Case cases[] = {
      {"camera: two chats at high, then on to the next route that holds", "cam@lan", "cam2@lan", "Motion", P::Low,
       {"logger://chat-a high", "logger://chat-b high", "logger://cams-archive -"}},
      {"a sender-only route takes any recipient, passing the mail's level", "nas@lan", "anyone@lan", "Disk", P::Low,
       {"logger://nas low"}},
      {"sender and recipient must both hold", "job@backup.lan", "ops@lan", "done", P::Normal, {"logger://backup -"}},
      {"sender without the recipient", "job@backup.lan", "dev@lan", "done", P::Normal, {}},
      {"subject, without regard to case, at or above the least level", "root@host", "x@lan", "CRON: backup", P::Normal,
       {"logger://cron low"}},
      {"below the least level the route does not hold", "root@host", "x@lan", "cron: backup", P::Low, {}},
      {"a pattern that asks for case", "a@b", "x@lan", "urgent: x", P::High, {}},
      {"a pattern that asks for case, matched", "a@b", "x@lan", "URGENT: x", P::High, {"logger://urgent -"}},
  };
  for (const auto& c : cases) {
    MailFacts mail{c.subject, c.level};
    EXPECT_EQ(Reached(*routes, c.from, c.to, &mail), c.reached) << c.what;
  }
  // At RCPT the subject and level are not known yet: the routes that may hold do.
  EXPECT_EQ(Reached(*routes, "root@host", "x@lan", nullptr).size(), 1u);
  EXPECT_EQ(Reached(*routes, "root@host", "x@lan", nullptr)[0], "logger://cron low");
}

TEST(RoutesSelect, LevelsFromTheMailsHeaders) {
  using P = types::Priority;
  struct Case {
    const char* x;
    const char* importance;
    const char* priority;
    P level;
  };
  // First-argument values 1 and 2 are high, 3 is normal, and 4 and 5 are low, with leading spaces
  // and a trailing remark ignored. That argument outranks the other two, as "3" with "low" shows,
  // and values that none of the three know give Normal.
  const Case cases[] = {
      {"1 (Highest)", "", "", P::High}, {"2", "", "", P::High},      {"3", "low", "", P::Normal},
      {" 4", "", "", P::Low},           {"5 (Lowest)", "", "", P::Low}, {"", "High", "", P::High},
      {"", "low", "", P::Low},          {"", "", "urgent", P::High},  {"", "", "Non-Urgent", P::Low},
      {"", "", "normal", P::Normal},    {"", "", "", P::Normal},      {"9", "bogus", "whatever", P::Normal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PriorityOf(c.x, c.importance, c.priority), c.level) << c.x << "|" << c.importance << "|" << c.priority;
  }
}

TEST(RoutesSelect, NewKeysAreCheckedWithTheirLine) {
  struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"[[route]]\nfrom = \"a\"\nurl = \"logger://\"\npriority = \"max\"\n",
       "routes file r.toml line 4: \"priority\" must be \"mail\", \"high\", \"normal\" or \"low\""},
      {"[[route]]\nfrom = \"a\"\nurl = \"logger://\"\nmin_priority = \"mail\"\n",
       "routes file r.toml line 4: \"min_priority\" must be \"high\", \"normal\" or \"low\""},
      {"[[route]]\nsubject = \"(\"\nurl = \"logger://\"\n", "routes file r.toml line 2: subject pattern: "},
      {"[[route]]\nfrom = \"a\"\nurls = []\n", "routes file r.toml line 3: \"urls\" must be a list of strings"},
      {"[[route]]\nfrom = \"a\"\nurls = [\"logger://\", 3]\n", "routes file r.toml line 3: \"urls\" must be a list of strings"},
      {"[[route]]\nfrom = \"a\"\nurl = \"logger://\"\ncontinue = \"yes\"\n",
       "routes file r.toml line 4: \"continue\" must be true or false"},
      {"[[route]]\nfrom = \"\"\nurl = \"logger://\"\n", "routes file r.toml line 2: \"from\" is empty"},
      {"[[route]]\ncontinue = true\nurl = \"logger://\"\n", "routes file r.toml line 1: route without \"match\""},
  };
  // A route with only continue has no condition, so it is reported as lacking "match" at its
  // header line. "mail" is a level to pass, not a least level.
  for (const auto& c : cases) {
    auto r = Routes::Parse(c.text, "r.toml");
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
  }
}

TEST(RoutesSelect, ReferencesOfKeptDeliveries) {
  auto routes = Routes::Parse(kSite, "site.toml");
  ASSERT_TRUE(routes) << routes.error().text();
  // A route of a recipient pattern and one URL keeps the reference of earlier spools.
  EXPECT_EQ(routes->all()[0].targets[0].ref, "route:cam*@*");
  EXPECT_EQ(routes->all()[0].targets[1].ref, "route:cam*@*|from=|subject=#1");
  EXPECT_EQ(routes->all()[5].targets[0].ref, "route:cam*@*@27");
  EXPECT_EQ(routes->all()[1].targets[0].ref, "route:|from=nas@lan|subject=#0");
  // Further targets add sender, subject and their index, and a repeated recipient pattern adds its
  // header line. So each ref is distinct, and Find returns the very target rather than a copy.
  for (const auto& r : routes->all()) {
    for (const auto& t : r.targets) EXPECT_EQ(routes->Find(t.ref), &t) << t.ref;
  }
  EXPECT_EQ(routes->Find("route:gone"), nullptr);
}

}  // namespace
}  // namespace brimlet::mail
