#include <gtest/gtest.h>

#include "base/text.hpp"
#include "smtpd/dotstuff.hpp"

namespace brimlet::smtp::server {
namespace {

using Status = DotDecoder::Status;

struct Outcome {
  std::string out;
  Status status = Status::kMore;
  std::size_t consumed = 0;
};

// Feeds the pieces in order, each one again from where the decoder stopped taking.
Outcome Decode(const std::vector<std::string_view>& pieces, std::size_t limit) {
  DotDecoder d(limit);
  Outcome o;
  for (auto piece : pieces) {
    auto step = d.Feed(piece, &o.out);
    o.consumed += step.consumed;
    o.status = step.status;
    if (step.status != Status::kMore) break;
    EXPECT_EQ(step.consumed, piece.size());
  }
  return o;
}

// Every way of cutting in into two pieces and into single bytes decodes as in one piece.
void ExpectSplitInvariant(std::string_view in, std::size_t limit) {
  const Outcome whole = Decode({in}, limit);
  for (std::size_t i = 0; i <= in.size(); ++i) {
    const Outcome split = Decode({in.substr(0, i), in.substr(i)}, limit);
    EXPECT_EQ(split.out, whole.out) << text::Quote(in) << " cut at " << i;
    EXPECT_EQ(split.status, whole.status) << text::Quote(in) << " cut at " << i;
    EXPECT_EQ(split.consumed, whole.consumed) << text::Quote(in) << " cut at " << i;
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
  const Outcome single = Decode(bytes, limit);
  EXPECT_EQ(single.out, whole.out) << text::Quote(in);
  EXPECT_EQ(single.status, whole.status) << text::Quote(in);
}

TEST(DotDecoder, DecodesAtEverySplit) {
  struct Case {
    std::string in;    // content after the 354 reply, end marker included
    std::string out;   // as handed to the session
    std::string rest;  // what follows the end marker, not taken
  };
  const Case cases[] = {
      {"hello\r\n.\r\n", "hello\r\n", ""},
      {"..dot\r\n.\r\n", ".dot\r\n", ""},
      {"..\r\n.\r\nNOOP\r\n", ".\r\n", "NOOP\r\n"},
      {".x\r\n.\r\n", "x\r\n", ""},
      {"a\n.\nb\n.\r\nc\r\n.\r\n", "a\n.\nb\n.\r\nc\r\n", ""},
      {"a\r\r\n..b\r\n.\r\n", "a\r\r\n.b\r\n", ""},
      {".\rx\r\n.\r\n", "\rx\r\n", ""},
      {".\r\r\n.\r\n", "\r\r\n", ""},
      {".\r\n", "", ""},
      {"\r\n.\r\n", "\r\n", ""},
      {std::string("\0\xff\xfe bin\r\n.\r\n", 12), std::string("\0\xff\xfe bin\r\n", 9), ""},
      {"long line without end\r\nsecond\r\n.\r\nMAIL FROM:<a@b>\r\n", "long line without end\r\nsecond\r\n",
       "MAIL FROM:<a@b>\r\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = Decode({c.in}, 0);
    EXPECT_EQ(o.out, c.out) << text::Quote(c.in);
    EXPECT_EQ(o.status, Status::kEnd) << text::Quote(c.in);
    EXPECT_EQ(c.in.substr(o.consumed), c.rest) << text::Quote(c.in);
    ExpectSplitInvariant(c.in, 0);
  }
}

TEST(DotDecoder, WithoutEndMarkerWantsMore) {
  for (std::string in : {"", "abc", "abc\r\n", "abc\r\n.", "abc\r\n.\r", ".\n", "x\r\n.x"}) {
    const Outcome o = Decode({in}, 0);
    EXPECT_EQ(o.status, Status::kMore) << text::Quote(in);
    EXPECT_EQ(o.consumed, in.size());
    ExpectSplitInvariant(in, 0);
  }
}

TEST(DotDecoder, SizeLimit) {
  // Output reaching the limit before the end marker fails; one byte less passes.
  EXPECT_EQ(Decode({"abcd\r\n.\r\n"}, 7).status, Status::kEnd);
  EXPECT_EQ(Decode({"abcd\r\n.\r\n"}, 6).status, Status::kTooLarge);
  EXPECT_EQ(Decode({"..abc\r\n.\r\n"}, 7).status, Status::kEnd);  // counted after dot removal
  for (std::size_t limit : {1, 2, 5, 6, 7, 8}) {
    ExpectSplitInvariant("abcd\r\n.\r\n", limit);
    ExpectSplitInvariant("..\r\n..\r\n.\r\n", limit);
  }

  // After the limit the rest is read without output up to the end marker.
  DotDecoder d(4);
  std::string out;
  const std::string in = "0123456789\r\n..\r\n.\r\nNOOP\r\n";
  auto step = d.Feed(in, &out);
  EXPECT_EQ(step.status, Status::kTooLarge);
  EXPECT_EQ(out, "0123");
  auto rest = d.Feed(std::string_view(in).substr(step.consumed), nullptr);
  EXPECT_EQ(rest.status, Status::kEnd);
  EXPECT_EQ(in.substr(step.consumed + rest.consumed), "NOOP\r\n");
  EXPECT_TRUE(d.ended());
}

TEST(LineMeter, RoomCountsFromThePreviousLineFeed) {
  struct Case {
    std::size_t max;
    std::string taken;  // counted before
    std::string in;
    std::size_t room;
  };
  const Case cases[] = {
      {5, "", "abcde", 5},          // the first line may hold the whole limit
      {5, "", "abcdef", 5},
      {5, "x\n", "abcd\n", 5},      // later lines hold one byte less, the line feed counted
      {5, "x\n", "abcde", 4},
      {5, "abc", "de\nfghij", 7},   // the line feed starts the next line's count at one
      {0, "", std::string(10000, 'x'), 10000},
      {3, "", "\n\n\n\n", 4},
  };
  for (const auto& c : cases) {
    LineMeter m(c.max);
    m.Take(c.taken);
    EXPECT_EQ(m.Room(c.in), c.room) << text::Quote(c.taken) << " + " << text::Quote(c.in);
  }
}

}  // namespace
}  // namespace brimlet::smtp::server
