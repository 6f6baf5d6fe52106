#include "mail/delivery.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "peers/files.hpp"


namespace brimlet::mail {
namespace {

const std::string kMail = "From: NAS <nas@lan>\r\nTo: ops@lan\r\nSubject: =?UTF-8?Q?Disk_f=C3=BCll?=\r\n"
                          "Date: Tue, 03 Mar 2026 14:05:09 +0100\r\n\r\nVolume 1 at 91%\r\n";

Routes Load(const char* text) {
  auto r = Routes::Parse(text, "r.toml");
  EXPECT_TRUE(r) << r.error().text();
  return std::move(*r);
}

TEST(Delivery, WithoutOptionsTheRawMessageGoesToTheURL) {
  auto d = Plan({.defaultURL = "logger://"}, "<a@b>", {"<x@y>"}, kMail);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].url, "logger://");
  EXPECT_EQ(d[0].text, kMail);
  EXPECT_FALSE(d[0].title);
}

TEST(Delivery, MimeGivesTitleAndText) {
  auto d = Plan({.mime = true, .defaultURL = "logger://"}, "<a@b>", {"<x@y>"}, kMail);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].text, "Volume 1 at 91%");
  EXPECT_EQ(d[0].title, "Disk füll");
  // Not MIME at all: raw, no title.
  auto raw = Plan({.mime = true, .defaultURL = "logger://"}, "", {"x@y"}, "no headers here");
  EXPECT_EQ(raw[0].text, "no headers here");
  EXPECT_FALSE(raw[0].title);
}

TEST(Delivery, RoutesSelectDistinctTargetsOnce) {
  Routes routes = Load(R"(
[[route]]
match = "alerts"
url = "generic+http://127.0.0.1:1/a"
title = "{{.from}}: {{.subject}}"
body = "{{.body}} ({{.date}}) to {{.to}}"
[[route]]
match = "*@backup.lan"
url = "generic+http://127.0.0.1:1/b"
[[route]]
match = "same-as-b"
url = "generic+http://127.0.0.1:1/b"
)");
  struct {
    std::vector<std::string> rcpt;
    std::string defaultURL;
    std::vector<std::string> urls;
  } cases[] = {
      {{"<alerts@x>", "<job@backup.lan>", "<alerts@y>"}, "", {"generic+http://127.0.0.1:1/a", "generic+http://127.0.0.1:1/b"}},
      {{"<job@backup.lan>", "<same-as-b@z>"}, "", {"generic+http://127.0.0.1:1/b"}},
      {{"<nobody@x>", "<job@backup.lan>"}, "logger://", {"generic+http://127.0.0.1:1/b", "logger://"}},
      {{"<nobody@x>"}, "logger://", {"logger://"}},
  };
  for (const auto& c : cases) {
    Options o{.routes = &routes, .defaultURL = c.defaultURL};
    std::vector<std::string> urls;
    for (const auto& d : Plan(o, "<a@b>", c.rcpt, kMail)) urls.push_back(d.url);
    EXPECT_EQ(urls, c.urls);
  }
  auto d = Plan({.routes = &routes}, "<a@b>", {"<alerts@x>"}, kMail);
  EXPECT_EQ(d[0].title, "NAS <nas@lan>: Disk füll");
  EXPECT_EQ(d[0].text, "Volume 1 at 91% (Tue, 03 Mar 2026 14:05:09 +0100) to ops@lan");
}

TEST(Delivery, Routability) {
  Routes routes = Load("[[route]]\nmatch = \"alerts\"\nurl = \"logger://\"\n");
  EXPECT_TRUE(Routable({.routes = &routes}, "<a@b>", "<alerts@x>"));
  EXPECT_FALSE(Routable({.routes = &routes}, "<a@b>", "<other@x>"));
  EXPECT_TRUE(Routable({.routes = &routes, .defaultURL = "logger://"}, "<a@b>", "<other@x>"));
  EXPECT_TRUE(Routable({.defaultURL = "logger://"}, "<a@b>", "<other@x>"));
}

TEST(Delivery, TitleAsFirstLine) {
  EXPECT_EQ(TitleAsFirstLine("T", "body"), "T\n\nbody");
  EXPECT_EQ(TitleAsFirstLine("", "body"), "body");
}

}  // namespace
}  // namespace brimlet::mail

namespace brimlet::mail {
namespace {

TEST(Delivery, TitleGoesWhereTheServiceTakesIt) {
  const types::Takes title{.title = true}, bare{};
  auto json = Prepare("body", std::string("T"), title);
  EXPECT_EQ(json.text, "body");
  EXPECT_EQ(json.params.Title(), "T");
  // A target that takes no title gets it as the text's first line.
  auto first = Prepare("body", std::string("T"), bare);
  EXPECT_EQ(first.text, "T\n\nbody");
  EXPECT_TRUE(first.params.empty());
  EXPECT_EQ(Prepare("body", std::nullopt, bare).text, "body");
  for (types::Takes takes : {title, bare}) {
    auto only = Prepare("", std::string("T"), takes);
    EXPECT_EQ(only.text, "T");
    EXPECT_TRUE(only.params.empty());
  }
}

std::string Joined(const std::vector<std::string_view>& chunks) {
  std::string out;
  for (auto c : chunks) out += c;
  return out;
}

TEST(Delivery, ReadableChunksBreakAtLineEndsElseSpaces) {
  std::string lines;
  for (int i = 0; i < 500; ++i) lines += fmt::format("line {:03} of the log\n", i);  // 20 bytes a line
  std::string words;
  for (int i = 0; i < 1500; ++i) words += "word ";
  std::string runes;
  for (int i = 0; i < 3000; ++i) runes += "äö";  // no line end, no space: on a character boundary
  const struct {
    const char* name;
    std::string text;
    std::vector<std::size_t> sizes;
    char last;  // what each chunk but the last ends with
  } cases[] = {
      {"line ends", lines, {4000, 4000, 2000}, '\n'},
      {"spaces", words, {4000, 3500}, ' '},
      {"characters", runes, {4000, 4000, 4000}, '\xb6'},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    auto chunks = CutReadable(text, 10);
    std::vector<std::size_t> sizes;
    for (auto chunk : chunks) sizes.push_back(chunk.size());
    EXPECT_EQ(sizes, c.sizes) << c.name;
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].back(), c.last) << c.name << " " << i;
    EXPECT_EQ(Joined(chunks), c.text) << c.name;
  }
  // A line end is preferred to a later space; a lone line end at the start is no place to cut.
  std::string text = "first line\n" + std::string(3000, 'x') + " " + std::string(2000, 'y');
  auto chunks = CutReadable(text, 10);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], "first line\n");
  text = "\n" + std::string(3000, 'x') + " " + std::string(2000, 'y');
  chunks = CutReadable(text, 10);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 3002u);
}

TEST(Delivery, ReadableChunksStopAtTheMostAndSayWhatWasLeftOut) {
  std::string lines;
  for (int i = 0; i < 5000; ++i) lines += fmt::format("line {:04} of the log\n", i);  // 21 bytes a line
  for (std::int64_t most : {1, 3, 10}) {
    std::string text = lines;
    auto chunks = CutReadable(text, most);
    ASSERT_EQ(chunks.size(), static_cast<std::size_t>(most));
    std::size_t sent = 0;
    for (auto c : chunks) {
      EXPECT_LE(c.size(), 4000u);
      sent += c.size();
    }
    const std::string_view last = chunks.back();
    const std::size_t noteAt = last.rfind('\n', last.size() - 1) + 1;
    const std::string_view note = last.substr(noteAt);
    sent -= note.size();
    EXPECT_EQ(note, fmt::format("[… {} more bytes not sent]", lines.size() - sent)) << most;
    // The text before the note ends at a line end of the message.
    EXPECT_EQ(lines.substr(0, sent), Joined(chunks).substr(0, sent)) << most;
    EXPECT_EQ(lines[sent - 1], '\n');
  }
  // Exactly the most that fit: nothing is left out.
  std::string fits = lines.substr(0, 2 * 3990);
  EXPECT_EQ(Joined(CutReadable(fits, 2)), lines.substr(0, 2 * 3990));
}

TEST(Delivery, ChunksAreByteExactWithoutReadableCutting) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "word\n";
  std::string copy = text;
  EXPECT_EQ(Chunks(copy, 0), splitStringIntoChunks(text));
  EXPECT_EQ(copy, text);
  auto raw = Plan({.defaultURL = "logger://"}, "", {"x@y"}, kMail);
  EXPECT_EQ(raw[0].maxChunks, 0);
  auto readable = Plan({.mime = true, .defaultURL = "logger://", .maxChunks = 4}, "", {"x@y"}, kMail);
  EXPECT_EQ(readable[0].maxChunks, 4);
}

}  // namespace
}  // namespace brimlet::mail

namespace brimlet::mail {
namespace {

TEST(DeliveryFiles, FilesGoOnlyToTargetsThatTakeThemAndOnlyWithTheOption) {
  Routes routes = Load(R"(
[[route]]
match = "cam"
url = "logger://files"
[[route]]
match = "ops"
url = "logger://text"
)");
  routes.Describe([](std::string_view url) { return types::Takes{.files = url == "logger://files"}; });
  const std::vector<std::string> rcpt = {"cam@lan", "ops@lan"};
  auto d = Plan({.mime = true, .routes = &routes, .attachments = true}, "", rcpt, testpeers::CameraMail());
  ASSERT_EQ(d.size(), 2u);
  ASSERT_EQ(d[0].files.size(), 1u);
  EXPECT_EQ(d[0].files[0].bytes(), testpeers::kJPEG);
  EXPECT_EQ(d[0].text, "Motion on camera 2");
  EXPECT_TRUE(d[1].files.empty());
  EXPECT_EQ(d[1].text, "Motion on camera 2\nAttachment: snapshot.jpg (30 B)");
  // Two targets that take files hold the one decoded copy.
  routes.Describe([](std::string_view) { return types::Takes{.files = true}; });
  auto both = Plan({.mime = true, .routes = &routes, .attachments = true}, "", rcpt, testpeers::CameraMail());
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].files.at(0).data, both[1].files.at(0).data);
  // Without the option a target that takes files gets the text as before.
  auto off = Plan({.mime = true, .routes = &routes}, "", rcpt, testpeers::CameraMail());
  EXPECT_TRUE(off[0].files.empty());
  EXPECT_EQ(off[0].text, "Motion on camera 2\nAttachment: snapshot.jpg (30 B)");
}

TEST(DeliveryFiles, FilesGoWithTheFirstChunkAndAloneMakeOne) {
  types::Files files = {testpeers::CameraJPEG()};
  auto out = Prepare(std::string(5000, 'a'), std::nullopt, {.files = true}, files);
  auto chunks = out.Cut(kDefaultMaxChunks);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(out.ParamsOf(0).files.size(), 1u);
  EXPECT_TRUE(out.ParamsOf(1).files.empty());
  // A mail of only a file, no subject: one empty chunk carries it.
  auto alone = Prepare("", std::nullopt, {.files = true}, files);
  EXPECT_EQ(alone.Cut(kDefaultMaxChunks), std::vector<std::string_view>{""});
  EXPECT_EQ(alone.ParamsOf(0).files.size(), 1u);
  EXPECT_TRUE(Prepare("", std::nullopt, {}).Cut(kDefaultMaxChunks).empty());
}

}  // namespace
}  // namespace brimlet::mail

namespace brimlet::mail {
namespace {

TEST(DeliveryRoutes, SeveralTargetsOnceEachWithTheLevelAndDroppedRecipients) {
  Routes routes = Load(R"([[route]]
match = "cam"
urls = ["logger://a", "logger://b"]
priority = "mail"
continue = true

[[route]]
match = "*"
urls = ["logger://b", "logger://c"]

[[route]]
match = "cron"
min_priority = "normal"
url = "logger://d"
)");
  const std::string urgent = "Subject: x\r\nX-Priority: 1\r\n\r\nbody\r\n";
  std::vector<std::string> dropped;
  auto d = Plan({.routes = &routes}, "<dev@lan>", {"<cam@lan>", "<ops@lan>"}, urgent, &dropped);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].url, "logger://a");
  EXPECT_EQ(d[1].url, "logger://b");
  EXPECT_EQ(d[2].url, "logger://c");
  EXPECT_EQ(d[0].priority, types::Priority::High);
  EXPECT_EQ(d[1].priority, types::Priority::High);  // chosen first by the route that passes it
  EXPECT_EQ(d[2].priority, std::nullopt);
  EXPECT_EQ(d[2].target, &routes.all()[1].targets[1]);
  EXPECT_TRUE(dropped.empty());
  // Without a notification URL, a recipient no route takes is dropped, and said so.
  Routes cron = Load("[[route]]\nmatch = \"cron\"\nmin_priority = \"normal\"\nurl = \"logger://d\"\n");
  const std::string low = "Subject: x\r\nImportance: low\r\n\r\nbody\r\n";
  EXPECT_TRUE(Routable({.routes = &cron}, "<root@h>", "<cron@lan>"));
  EXPECT_TRUE(Plan({.routes = &cron}, "<root@h>", {"<cron@lan>"}, low, &dropped).empty());
  EXPECT_EQ(dropped, std::vector<std::string>{"<cron@lan>"});
  EXPECT_EQ(Plan({.routes = &cron, .defaultURL = "logger://x"}, "<root@h>", {"<cron@lan>"}, low)[0].url, "logger://x");
}

TEST(DeliveryRoutes, TheLevelReachesTheParameters) {
  EXPECT_EQ(Prepare("t", std::nullopt, {}, {}, types::Priority::Low).params.priority, types::Priority::Low);
  EXPECT_EQ(Prepare("t", std::nullopt, {}).params.priority, std::nullopt);
}

}  // namespace
}  // namespace brimlet::mail
