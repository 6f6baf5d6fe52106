/*
 * Checks how long text is cut into message items under size, total and count limits.
 * PartitionMessage cuts one string into items of at most ChunkSize code points and reports how
 * many characters it omitted. MessageItemsFromLines groups non-empty lines into batches that
 * respect the same limits. Texts reduces items to their text so whole results can be compared at
 * once.
 */
#include <gtest/gtest.h>

#include "dispatch/services/standard/partition.hpp"

namespace util_test {

using namespace brimlet;
using types::MessageLimit;

// Keeps only each item's Text, in order, so a whole result compares against a plain list of
// strings.
std::vector<std::string> Texts(const std::vector<types::MessageItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.Text);
  return out;
}

// The limits braces read {ChunkSize, total size, chunk count}, all counted in code points. The
// distance decides how near the chunk end a space or newline must lie to become the cut point. The
// omitted field is the number of input characters that never reach an item.
struct PartitionCase {
  const char* name;
  std::string input;
  MessageLimit limits;
  std::int64_t distance;
  std::vector<std::string> items;
  std::int64_t omitted;
};

class Partition : public testing::TestWithParam<PartitionCase> {};

TEST_P(Partition, Cuts) {
  const auto& tc = GetParam();
  auto got = standard::PartitionMessage(tc.input, tc.limits, tc.distance);
  EXPECT_EQ(Texts(got.items), tc.items);
  EXPECT_EQ(got.omitted, tc.omitted);
}

const std::string k25(25, 'x');
const std::string k150(150, 'y');

// Worked limits: count_limit has 25 characters and a count of 3, which yields two items of 10 and
// omits 5; total_limit stops at 10 items of 10 under the total of 100 and omits 50 of 150;
// count_one yields nothing and omits all 3. So PartitionMessage emits at most ChunkCount minus one
// items.
INSTANTIATE_TEST_SUITE_P(
    Cases, Partition,
    testing::Values(
        PartitionCase{"empty", "", {10, 100, 10}, 5, {}, 0},
        PartitionCase{"space_dropped", "aaaa bbbb", {5, 100, 10}, 2, {"aaaa", "bbbb"}, 0},
        PartitionCase{"cut_inside", "aaaa bbbb", {5, 100, 10}, 1, {"aaaa ", "bbbb"}, 0},
        PartitionCase{"count_limit", k25, {10, 100, 3}, 5, {k25.substr(0, 10), k25.substr(10, 10)}, 5},
        PartitionCase{"total_limit", k150, {10, 100, 20}, 1,
                      std::vector<std::string>(10, std::string(10, 'y')), 50},
        PartitionCase{"count_one", "abc", {10, 100, 1}, 1, {}, 3},
        PartitionCase{"exact_size", "abcde", {5, 100, 10}, 5, {"abcde"}, 0},
        PartitionCase{"newline_split", "ab\ncdefg", {4, 100, 10}, 4, {"ab", "cdef", "g"}, 0},
        // Code points, not bytes: five two-byte characters fit a ChunkSize of 5.
        PartitionCase{"utf8", "ééééééé", {5, 100, 10}, 1, {"ééééé", "éé"}, 0},
        // An invalid byte counts as one character and comes out as U+FFFD.
        PartitionCase{"invalid_byte", "a\xff" "b", {2, 100, 10}, 1, {"a\xEF\xBF\xBD", "b"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Partitioned items are bare: no timestamp, Unknown level and no fields.
TEST(Partition, ItemsCarryOnlyText) {
  auto got = standard::PartitionMessage("hello world", {5, 100, 10}, 3);
  ASSERT_FALSE(got.items.empty());
  EXPECT_FALSE(got.items[0].Timestamp.has_value());
  EXPECT_EQ(got.items[0].Level, types::MessageLevel::Unknown);
  EXPECT_TRUE(got.items[0].Fields.empty());
}

// Line tests share these limits: 2000 per item, 6000 per batch and 10 items per batch.
const MessageLimit kDiscord{2000, 6000, 10};

// Flattens each batch to its texts so the nested result can be compared directly.
std::vector<std::vector<std::string>> Batches(std::string_view plain, const MessageLimit& limits) {
  std::vector<std::vector<std::string>> out;
  for (const auto& b : standard::MessageItemsFromLines(plain, limits)) out.push_back(Texts(b));
  return out;
}

TEST(Lines, SkipsEmptyLines) {
  EXPECT_EQ(Batches("a\n\nb", kDiscord), (std::vector<std::vector<std::string>>{{"a", "b"}}));
  EXPECT_TRUE(Batches("", kDiscord).empty());
  EXPECT_EQ(Batches("one", kDiscord), (std::vector<std::vector<std::string>>{{"one"}}));
}

// Here a batch holds the full ChunkCount of 10, so the eleventh line "10" opens a second batch.
TEST(Lines, CountLimitClosesBatch) {
  std::string text;
  for (int i = 0; i < 11; ++i) text += (i ? "\n" : "") + std::to_string(i);
  auto got = Batches(text, {2000, 6000, 10});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 10u);
  EXPECT_EQ(got[1], (std::vector<std::string>{"10"}));
}

// Three 1500-character lines make 4500, and a fourth would reach the 6000 total, so each batch
// closes at three. Twenty lines give six batches of three and a last batch of two ending with the
// 't' line ('a' + 19).
TEST(Lines, TotalLimitClosesBatch) {
  std::string text;
  for (int i = 0; i < 20; ++i) text += (i ? "\n" : "") + std::string(1500, static_cast<char>('a' + i));
  auto got = Batches(text, kDiscord);
  ASSERT_EQ(got.size(), 7u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(got[i].size(), 3u);
  EXPECT_EQ(got[6].size(), 2u);
  EXPECT_EQ(got[6][1], std::string(1500, 't'));
}

// A 2500-character line is cut to 1994 characters plus the 6-character marker, exactly the 2000
// ChunkSize.
TEST(Lines, LongLineShortened) {
  std::string line(2500, 'q');
  auto got = Batches(line, kDiscord);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0], std::string(1994, 'q') + " [...]");
  // Shortening counts code points.
  auto wide = Batches(std::string(30, '\xC3') , {10, 100, 10});
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0][0].size(), 4u * 3 + 6);  // four U+FFFD and " [...]"
}

// Only '\n' splits lines, so each '\r' stays with its line and a line holding just '\r' is not
// empty. The final newline adds no line.
TEST(Lines, CarriageReturnsStay) {
  EXPECT_EQ(Batches("a\r\n\r\nb\r\n", kDiscord), (std::vector<std::vector<std::string>>{{"a\r", "\r", "b\r"}}));
}

TEST(Lines, SkippedLinesStillCloseFullBatches) {
  // The test before every line closes the batch even when the line is then skipped.
  EXPECT_EQ(Batches("a\nb\n\nc", {5, 100, 2}), (std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}}));
}

}  // namespace util_test
