/*
 * Checks that Fold merges a batch of FoldItems into one message: a list of time-stamped headlines,
 * then each message in full, under a count heading. That heading goes into params as the title, or
 * into the text when there is no title. Item builds items at fixed offsets from kNoon. Count
 * tallies the lines of a folded text, so the overflow cases can prove that every message is still
 * accounted for.
 */
#include "mail/fold.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "base/clock.hpp"
#include "base/text.hpp"

namespace brimlet::mail {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A fixed instant, so every arrival time is the same on each run.
const auto kNoon = std::chrono::system_clock::from_time_t(1'700'000'000);

FoldItem Item(std::string title, std::string text, int second = 0) {
  FoldItem item;
  item.arrival = kNoon + std::chrono::seconds(second);
  if (!title.empty()) item.title = std::move(title);
  item.text = std::move(text);
  return item;
}

// How many messages a fold's text accounts for: listed plus "… and N more", and shown in
// full plus "N messages left out".
struct Accounted {
  std::size_t listed = 0, more = 0, shown = 0, leftOut = 0;
};
Accounted Count(const std::string& text) {
  Accounted a;
  // Each line takes the first rule it meets, so a "— " header is never also counted as listed. A
  // listed line has colons at bytes 2 and 5 and a space at byte 8, the shape of a "12:00:00 "
  // stamp before its headline.
  for (const auto& line : text::Split(text, "\n")) {
    unsigned n = 0;
    if (line.starts_with("— ")) ++a.shown;
    else if (line.starts_with("… and ") && std::sscanf(line.c_str(), "… and %u more", &n) == 1) a.more = n;
    else if (line.ends_with(" left out") && std::sscanf(line.c_str(), "%u message", &n) == 1) a.leftOut = n;
    else if (line.size() > 9 && line[2] == ':' && line[5] == ':' && line[8] == ' ') ++a.listed;
  }
  return a;
}

TEST(Fold, ListsEachMessageWithItsTimeThenTheWholeMessages) {
  // The untitled second item takes its first non-blank text line as its headline. Its full copy
  // sits under a bare time header, with the leading newline and indent dropped.
  auto out = Fold({Item("Disk full", "sdb at 99%", 0), Item("", "\n  UPS on battery\nsince 14:02", 7)}, {.title = true});
  EXPECT_EQ(out.params.Title(), "2 messages");
  const std::string at0 = brimlet::clock::TimeOfDay(kNoon), at7 = brimlet::clock::TimeOfDay(kNoon + std::chrono::seconds(7));
  EXPECT_EQ(out.text, fmt::format("{0} Disk full\n{1} UPS on battery\n\n— {0} Disk full\nsdb at 99%\n\n— {1}\n"
                                  "UPS on battery\nsince 14:02\n",
                                  at0, at7));
}

TEST(Fold, AServiceWithoutATitleGetsItAsTheFirstLine) {
  auto out = Fold({Item("a", "1"), Item("b", "2")}, {.title = false});
  EXPECT_FALSE(out.params.Title());
  EXPECT_TRUE(out.text.starts_with("2 messages\n\n")) << out.text;
}

// Cases run from a few items, to 400 tiny ones, to 2 bodies of 5000 bytes. Each fold must stay one
// chunk of at most kChunkBytes, list every message or count it in "more", and show every message
// or count it as left out.
TEST(Fold, AStormFitsOneChunkAndAccountsForEveryMessage) {
  struct Case {
    std::size_t messages;
    std::size_t bodyBytes;
    bool title;
  };
  for (const Case c : {Case{3, 100, true}, Case{12, 900, true}, Case{60, 200, false}, Case{400, 10, true},
                       Case{2, 5000, false}}) {
    SCOPED_TRACE(fmt::format("{} messages of {} bytes", c.messages, c.bodyBytes));
    std::vector<FoldItem> items;
    for (std::size_t i = 0; i < c.messages; ++i)
      items.push_back(Item(fmt::format("alert {}", i), std::string(c.bodyBytes, 'x'), static_cast<int>(i)));
    auto out = Fold(items, {.title = c.title});
    const auto chunks = out.Cut(1);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_LE(out.text.size(), kChunkBytes);
    EXPECT_THAT(out.text, Not(HasSubstr("more bytes not sent")));
    const Accounted a = Count(out.text);
    EXPECT_EQ(a.listed + a.more, c.messages);
    EXPECT_EQ(a.shown + a.leftOut, c.messages);
    EXPECT_GT(a.listed, 0u);
  }
}

TEST(Fold, CarriesEveryFileAndTheHighestLevel) {
  auto a = Item("a", "1"), b = Item("b", "2"), c = Item("c", "3");
  a.priority = types::Priority::Low;
  b.priority = types::Priority::High;
  a.files.push_back({"cam1.jpg", "image/jpeg", std::make_shared<const std::string>("j1")});
  c.files.push_back({"cam2.jpg", "image/jpeg", std::make_shared<const std::string>("j2")});
  // b's High outranks a's Low, and files keep input order, so c's file lands second.
  auto out = Fold({a, b, c}, {.title = true, .files = true});
  EXPECT_EQ(out.params.priority, types::Priority::High);
  ASSERT_EQ(out.params.files.size(), 2u);
  EXPECT_EQ(out.params.files[1].name, "cam2.jpg");
}

TEST(Fold, ALongHeadlineIsShortenedOnACharacter) {
  // The second headline is 117 bytes of b plus three 2-byte ü, 123 bytes in all. At a 120-byte
  // limit, 117 b plus the 3-byte "…" fit, so every ü is dropped whole and the line ends in "b…".
  auto out = Fold({Item(std::string(200, 'a') + "ü", "x"), Item(std::string(117, 'b') + "üüü", "y")}, {.title = true});
  const auto lines = text::Split(out.text, "\n");
  EXPECT_TRUE(text::ValidUTF8(out.text));
  EXPECT_LE(lines[0].size(), 9 + 120u);
  EXPECT_TRUE(lines[0].ends_with("…"));
  EXPECT_TRUE(lines[1].ends_with("b…")) << lines[1];
}

}  // namespace
}  // namespace brimlet::mail
