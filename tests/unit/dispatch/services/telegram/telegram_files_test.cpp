#include "dispatch/services/telegram/telegram.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/async.hpp"
#include "peers/files.hpp"
#include "peers/multipart.hpp"
#include "peers/service_peer.hpp"

namespace brimlet::services::telegram::files_test {
namespace {

constexpr const char* kBot = "/bot123456:ABC-def_ghi/";
const std::string kBotURL = "telegram://123456:ABC-def_ghi@telegram?";
constexpr const char* kSent = R"({"ok":true,"result":{"message_id":8,"chat":{"id":-100,"type":"channel"}}})";

// name, file name, type, bytes
using Part = std::tuple<std::string, std::optional<std::string>, std::string, std::string>;
using Parts = std::vector<Part>;

Part Field(std::string name, std::string value) { return {std::move(name), std::nullopt, "", std::move(value)}; }
Part FilePart(std::string field, const types::File& f) { return {std::move(field), f.name, f.type, std::string(f.bytes())}; }

types::Params WithFiles(types::Files files) {
  types::Params params;
  params.files = std::move(files);
  return params;
}

class TelegramFiles : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() {
    Start({std::string(apiHost)});
    peer().Default(200, "OK", kSent);
  }
  // The parts of the next request, after checking that it called method with a form.
  static Parts NextUpload(const std::string& method) {
    auto r = peer().Next();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, kBot + method);
    auto parts = testpeers::ParseMultipart(r.Header("Content-Type").value_or(""), r.body);
    EXPECT_TRUE(parts) << r.target << ": " << r.Header("Content-Type").value_or("no Content-Type");
    Parts out;
    for (const auto& p : parts.value_or(std::vector<testpeers::FormPart>{})) out.emplace_back(p.name, p.filename, p.type, p.data);
    return out;
  }
  // The text of the next request, a sendMessage call.
  static std::string NextText() {
    auto r = peer().Next();
    EXPECT_EQ(r.target, std::string(kBot) + "sendMessage");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    auto body = json::Parse(r.body);
    return body && body->Find("text") ? body->Find("text")->as_string() : "no text in " + r.body;
  }
};

TEST_F(TelegramFiles, EachChatGetsThePhotoWithTheTextAsCaptionThenTheDocument) {
  const auto jpeg = testpeers::CameraJPEG();
  const auto pdf = testpeers::ScannerPDF();
  auto s = Make(kBotURL + "chats=-100:42,@cams&notification=no");
  auto params = WithFiles({jpeg, pdf});
  ASSERT_TRUE(testpeers::SendNow(*s, "Motion on camera 2", &params).ok());
  EXPECT_EQ(NextUpload("sendPhoto"), (Parts{Field("chat_id", "-100"), Field("message_thread_id", "42"),
                                            Field("caption", "Motion on camera 2"),
                                            Field("disable_notification", "true"), FilePart("photo", jpeg)}));
  EXPECT_EQ(NextUpload("sendDocument"), (Parts{Field("chat_id", "-100"), Field("message_thread_id", "42"),
                                               Field("disable_notification", "true"), FilePart("document", pdf)}));
  EXPECT_EQ(NextUpload("sendPhoto"), (Parts{Field("chat_id", "@cams"), Field("caption", "Motion on camera 2"),
                                            Field("disable_notification", "true"), FilePart("photo", jpeg)}));
  EXPECT_EQ(NextUpload("sendDocument"),
            (Parts{Field("chat_id", "@cams"), Field("disable_notification", "true"), FilePart("document", pdf)}));
}

TEST_F(TelegramFiles, ATextThatDoesNotFitAsCaptionGoesFirstAsToday) {
  const auto jpeg = testpeers::CameraJPEG();
  const std::string emoji = "\xf0\x9f\x93\xb7";  // two UTF-16 units
  std::string emojis512, emojis513;
  for (int i = 0; i < 512; ++i) emojis512 += emoji;
  emojis513 = emojis512 + emoji;
  struct Case {
    std::string query, message;
    std::optional<Parts> caption;  // none: a text message first, the photo without caption
  } cases[] = {
      {"", std::string(1024, 'a'), Parts{Field("caption", std::string(1024, 'a'))}},
      {"", std::string(1025, 'a'), std::nullopt},
      {"", emojis512, Parts{Field("caption", emojis512)}},
      {"", emojis513, std::nullopt},
      {"title=Cam+%232", "a<b", Parts{Field("caption", "<b>Cam #2</b>\na&lt;b"), Field("parse_mode", "HTML")}},
      {"parsemode=MarkdownV2", "*Motion*", Parts{Field("caption", "*Motion*"), Field("parse_mode", "MarkdownV2")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + std::to_string(c.message.size()) + " bytes");
    auto s = Make(kBotURL + "chats=7&" + c.query);
    auto params = WithFiles({jpeg});
    ASSERT_TRUE(testpeers::SendNow(*s, c.message, &params).ok());
    Parts want{Field("chat_id", "7")};
    if (c.caption) want.insert(want.end(), c.caption->begin(), c.caption->end());
    else EXPECT_EQ(NextText(), c.message);
    want.push_back(Field("disable_notification", "false"));
    want.push_back(FilePart("photo", jpeg));
    EXPECT_EQ(NextUpload("sendPhoto"), want);
  }
}

TEST(TelegramFileMethods, PhotosUpToTenMegabytesElseDocuments) {
  struct Case {
    std::string type;
    std::size_t size;
    std::string endpoint, field;
  } cases[] = {
      {"image/jpeg", 30, "sendPhoto", "photo"},
      {"image/png", 30, "sendPhoto", "photo"},
      {"image/gif", 30, "sendPhoto", "photo"},
      {"image/webp", 30, "sendPhoto", "photo"},
      {"IMAGE/JPEG; name=x.jpg", 30, "sendPhoto", "photo"},
      {"image/jpeg", maxPhotoBytes, "sendPhoto", "photo"},
      {"image/jpeg", maxPhotoBytes + 1, "sendDocument", "document"},
      {"image/bmp", 30, "sendDocument", "document"},
      {"image/svg+xml", 30, "sendDocument", "document"},
      {"application/pdf", 30, "sendDocument", "document"},
      {"", 30, "sendDocument", "document"},
  };
  for (const auto& c : cases) {
    const FileMethod m = MethodFor(testpeers::Sized("f", c.type, c.size));
    EXPECT_EQ(m.endpoint, c.endpoint) << c.type << " " << c.size;
    EXPECT_EQ(m.field, c.field) << c.type << " " << c.size;
  }
}

TEST_F(TelegramFiles, AFileOverFiftyMegabytesIsNamedAndTheRestGoOut) {
  const auto pdf = testpeers::ScannerPDF();
  const auto movie = testpeers::Sized("clip.mp4", "video/mp4", maxDocumentBytes + 1);
  const std::string line = "Attachment: clip.mp4 (50.0 MB) (too large to forward)";
  auto s = Make(kBotURL + "chats=7");
  auto params = WithFiles({movie, pdf});
  ASSERT_TRUE(testpeers::SendNow(*s, "Motion", &params).ok());
  EXPECT_EQ(NextUpload("sendDocument"), (Parts{Field("chat_id", "7"), Field("caption", "Motion\n" + line),
                                               Field("disable_notification", "false"), FilePart("document", pdf)}));
  // A text that the line would take over the message limit: the line in a message of its own.
  const std::string full(maxlength, 'm');
  ASSERT_TRUE(testpeers::SendNow(*s, full, &params).ok());
  EXPECT_EQ(NextText(), full);
  EXPECT_EQ(NextText(), line);
  EXPECT_EQ(NextUpload("sendDocument"),
            (Parts{Field("chat_id", "7"), Field("disable_notification", "false"), FilePart("document", pdf)}));
  // Nothing to upload: the line joins the text.
  auto tooLarge = WithFiles({movie});
  ASSERT_TRUE(testpeers::SendNow(*s, "Motion", &tooLarge).ok());
  EXPECT_EQ(NextText(), "Motion\n" + line);
}

TEST_F(TelegramFiles, FilesWithoutTextGoOutWithoutCaption) {
  const auto pdf = testpeers::ScannerPDF();
  auto s = Make(kBotURL + "chats=7");
  auto params = WithFiles({pdf});
  ASSERT_TRUE(testpeers::SendNow(*s, "", &params).ok());
  EXPECT_EQ(NextUpload("sendDocument"),
            (Parts{Field("chat_id", "7"), Field("disable_notification", "false"), FilePart("document", pdf)}));
}

TEST_F(TelegramFiles, AFailedUploadEndsTheSendAsAFailedTextDoes) {
  struct Case {
    int status;
    std::string reason, body, want;
  } cases[] = {
      {400, "Bad Request", R"({"ok":false,"error_code":400,"description":"Bad Request: IMAGE_PROCESS_FAILED"})",
       "Bad Request: IMAGE_PROCESS_FAILED"},
      {413, "Request Entity Too Large", "", "got HTTP 413 Request Entity Too Large"},
      {200, "OK", R"({"ok":false})", "unknown error"},
  };
  auto s = Make(kBotURL + "chats=7,8");
  for (const auto& c : cases) {
    auto params = WithFiles({testpeers::CameraJPEG(), testpeers::ScannerPDF()});
    peer().Push(c.status, c.reason, c.body);
    Error err = testpeers::SendNow(*s, "Motion", &params);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(err.text().find("ABC-def_ghi"), std::string::npos);
    NextUpload("sendPhoto");  // and nothing after it
  }
}

TEST(TelegramFilesConfig, AnyBotSendsFiles) {
  Service s;
  EXPECT_TRUE(s.SendsFiles(*url::Parse(kBotURL + "chats=1")));
  EXPECT_FALSE(s.SendsFiles(*url::Parse("telegram://telegram?chats=1")));
}

}  // namespace
}  // namespace brimlet::services::telegram::files_test
