#include "dispatch/services/discord/discord.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/async.hpp"
#include "peers/capture_logger.hpp"
#include "peers/files.hpp"
#include "peers/multipart.hpp"
#include "peers/service_peer.hpp"

namespace brimlet::services::discord::files_test {
namespace {

constexpr const char* kWebhook = "/api/webhooks/123456/T0K-en";

// name, file name, type, bytes
using Part = std::tuple<std::string, std::optional<std::string>, std::string, std::string>;
using Parts = std::vector<Part>;

types::Params WithFiles(types::Files files) {
  types::Params params;
  params.files = std::move(files);
  return params;
}

class DiscordFiles : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() {
    Start({"discord.com"});
    peer().Default(204);
  }
  // The parts of the next request, after checking that it is a multipart call of the webhook.
  static Parts NextParts() {
    auto r = peer().Next();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, kWebhook);
    auto parts = testpeers::ParseMultipart(r.Header("Content-Type").value_or(""), r.body);
    EXPECT_TRUE(parts) << r.Header("Content-Type").value_or("no Content-Type");
    Parts out;
    for (const auto& p : parts.value_or(std::vector<testpeers::FormPart>{})) out.emplace_back(p.name, p.filename, p.type, p.data);
    return out;
  }
  static Part Payload(std::string json) { return {"payload_json", std::nullopt, "application/json", std::move(json)}; }
  static Part FilePart(int i, const types::File& f) {
    return {"files[" + std::to_string(i) + "]", f.name, f.type, std::string(f.bytes())};
  }
};

TEST_F(DiscordFiles, FilesRideWithTheFirstCallBesideTheMessageOfToday) {
  const auto jpeg = testpeers::CameraJPEG();
  const auto pdf = testpeers::ScannerPDF();
  auto s = Make("discord://T0K-en@123456?title=Motion&username=cam");
  auto params = WithFiles({jpeg, pdf});
  ASSERT_TRUE(async::RunSync(s->Send("Motion on camera 2", &params)).ok());
  EXPECT_EQ(NextParts(), (Parts{Payload(R"({"embeds":[{"title":"Motion","description":"Motion on camera 2",)"
                                        R"("color":5298687}],"username":"cam"})"),
                                FilePart(0, jpeg), FilePart(1, pdf)}));

  // A text of two calls: the files go with the first, the second is today's JSON call.
  std::string message;
  for (int i = 1; i <= 11; ++i) message += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(async::RunSync(s->Send(message, &params)).ok());
  auto first = NextParts();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_NE(std::get<3>(first[0]).find(R"("description":"line 10")"), std::string::npos);
  EXPECT_EQ(first[1], FilePart(0, jpeg));
  EXPECT_EQ(first[2], FilePart(1, pdf));
  auto second = peer().Next();
  EXPECT_EQ(second.Header("Content-Type"), "application/json");
  EXPECT_EQ(second.body, R"({"embeds":[{"title":"Motion","description":"line 11","color":5298687}],"username":"cam"})");
}

TEST_F(DiscordFiles, RawFormSendsTheRawMessageAsPayload) {
  const auto jpeg = testpeers::CameraJPEG();
  const auto big = testpeers::Sized("dump.bin", "application/octet-stream", maxFileBytesPerCall + 1);
  struct Case {
    std::string raw;
    types::Files files;
    std::optional<std::string> payload;  // none: the call carries the file only
  } cases[] = {
      {"{ \"content\": \"Motion\",\n \"tts\": false }", {jpeg}, "{ \"content\": \"Motion\",\n \"tts\": false }"},
      {R"({"content":"Motion","tts":false})", {jpeg, big},
       R"j({"content":"Motion\nAttachment: dump.bin (10.0 MB) (too large to forward)","tts":false})j"},
      {R"({"embeds":[]})", {big, jpeg},
       R"j({"embeds":[],"content":"Attachment: dump.bin (10.0 MB) (too large to forward)"})j"},
      {"", {jpeg}, std::nullopt},
  };
  auto s = Make("discord://T0K-en@123456/raw");
  for (auto& c : cases) {
    auto params = WithFiles(c.files);
    ASSERT_TRUE(async::RunSync(s->Send(c.raw, &params)).ok()) << c.raw;
    Parts want;
    if (c.payload) want.push_back(Payload(*c.payload));
    want.push_back(FilePart(0, jpeg));
    EXPECT_EQ(NextParts(), want) << c.raw;
  }
}

TEST_F(DiscordFiles, FilesBeyondTenGoInFurtherCallsAndAFileOverTheLimitIsNamed) {
  types::Files files;
  for (int i = 0; i < 12; ++i) files.push_back(testpeers::FileOf("p" + std::to_string(i) + ".png", "image/png", testpeers::kPNG));
  files.push_back(testpeers::Sized("video.mp4", "video/mp4", 10 * types::kMB + 1));
  auto params = WithFiles(files);
  auto s = Make("discord://T0K-en@123456?username=cam");
  ASSERT_TRUE(async::RunSync(s->Send("Motion", &params)).ok());
  Parts first{Payload(R"({"embeds":[{"description":"Motion","color":5298687},)"
                      R"j({"description":"Attachment: video.mp4 (10.0 MB) (too large to forward)","color":5298687}],)j"
                      R"("username":"cam"})")};
  for (int i = 0; i < 10; ++i) first.push_back(FilePart(i, files[i]));
  EXPECT_EQ(NextParts(), first);
  // The further call says who sends it, and nothing else.
  EXPECT_EQ(NextParts(), (Parts{Payload(R"({"username":"cam"})"), FilePart(0, files[10]), FilePart(1, files[11])}));
}

TEST(DiscordFileGroups, TenFilesAndTenMegabytesPerCall) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::vector<std::vector<int>> want;  // indexes of the files in each call
  } cases[] = {
      {{}, {}},
      {{1, 2}, {{0, 1}}},
      {{6 * types::kMB, 4 * types::kMB, 1}, {{0, 1}, {2}}},
      {{6 * types::kMB, 4 * types::kMB + 1, 1}, {{0}, {1, 2}}},
      {{10 * types::kMB, 1}, {{0}, {1}}},
      {std::vector<std::size_t>(21, 1), {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, {20}}},
  };
  for (const auto& c : cases) {
    types::Files files;
    std::vector<const types::File*> pointers;
    for (std::size_t n : c.sizes) files.push_back(testpeers::Sized("f", "text/plain", n));
    for (const auto& f : files) pointers.push_back(&f);
    std::vector<std::vector<int>> got;
    for (const auto& group : GroupFiles(pointers)) {
      got.emplace_back();
      for (const types::File* f : group) got.back().push_back(static_cast<int>(f - files.data()));
    }
    EXPECT_EQ(got, c.want) << c.sizes.size() << " files";
  }
}

TEST_F(DiscordFiles, FilesWithoutTextGoOutAlone) {
  const auto pdf = testpeers::ScannerPDF();
  struct Case {
    std::string url;
    Parts want;
  } cases[] = {
      {"discord://T0K-en@123456", {FilePart(0, pdf)}},
      {"discord://T0K-en@123456?splitLines=No&title=Scan", {FilePart(0, pdf)}},
      {"discord://T0K-en@123456?username=scanner", {Payload(R"({"username":"scanner"})"), FilePart(0, pdf)}},
  };
  for (const auto& c : cases) {
    auto s = Make(c.url);
    auto params = WithFiles({pdf});
    Error err = async::RunSync(s->Send("", &params));
    EXPECT_TRUE(err.ok()) << c.url << ": " << err.text();
    EXPECT_EQ(NextParts(), c.want) << c.url;
  }
}

TEST_F(DiscordFiles, AFailedUploadFailsTheSendAsAFailedTextDoes) {
  auto log = std::make_shared<testpeers::CaptureLogger>();
  auto s = Make("discord://T0K-en@123456", "", 443, log);
  auto params = WithFiles({testpeers::CameraJPEG()});
  peer().Push(413, "Payload Too Large");
  Error err = async::RunSync(s->Send("Motion", &params));
  EXPECT_EQ(err.text(), "failed to send discord notification: response status code 413 Payload Too Large");
  EXPECT_EQ(log->Lines(), std::vector<std::string>{"response status code 413 Payload Too Large"});
  EXPECT_EQ(NextParts().size(), 2u);
  // Raw form too; the webhook token is named nowhere.
  auto raw = Make("discord://T0K-en@123456/raw");
  peer().Push(400, "Bad Request");
  err = async::RunSync(raw->Send(R"({"content":"x"})", &params));
  EXPECT_EQ(err.text(), "failed to send discord notification: response status code 400 Bad Request");
  EXPECT_EQ(err.text().find("T0K-en"), std::string::npos);
  EXPECT_EQ(NextParts().size(), 2u);
}

TEST(DiscordFilesConfig, EveryFormSendsFiles) {
  Service s;
  EXPECT_TRUE(s.SendsFiles(*url::Parse("discord://t@id")));
  EXPECT_TRUE(s.SendsFiles(*url::Parse("discord://t@id/raw")));
  EXPECT_FALSE(s.SendsFiles(*url::Parse("discord://id")));
}

}  // namespace
}  // namespace brimlet::services::discord::files_test
