#include "dispatch/services/slack/slack.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "dispatch/send.hpp"
#include "peers/files.hpp"
#include "peers/service_peer.hpp"

namespace brimlet::services::slack::files_test {
namespace {

using testpeers::SendNow;

const std::string kAPISecret = "abcdefghijklmnopqrstuvwx";
const std::string kAPIURL = "slack://xoxb:123456789-123456789-" + kAPISecret + "@C0123456789";
const std::string kHookURL = "slack://hook:T00000000-B00000000-XXXXXXXXXXXXXXXXXXXXXXXX@webhook";
const std::string kBearer = "Bearer xoxb-123456789-123456789-" + kAPISecret;

types::Params WithFiles(types::Files files) {
  types::Params params;
  params.files = std::move(files);
  return params;
}

std::string uploadSlot(const std::string& id) {
  return R"({"ok":true,"upload_url":"https://files.slack.com/upload/v1/)" + id + R"(","file_id":")" + id + R"("})";
}

// One TLS peer for the API host and the upload host; it answers as the API does when all is well.
class SlackFiles : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() {
    Start({"slack.com", "files.slack.com", std::string(webhookHost)});
    peer().Default(200, "OK", R"({"ok":true})");
  }
  // A service whose API and upload requests both reach the peer.
  static std::unique_ptr<Service> Ready(const std::string& rawURL) {
    const std::string to = ":443:127.0.0.1:" + std::to_string(peer().port());
    http::Options options{.connect_to = {"slack.com" + to, "files.slack.com" + to, std::string(webhookHost) + to},
                          .extra_ca_file = peer().Certificates().ca_file};
    Error err;
    auto s = testpeers::Ready<Service>(rawURL, http::Client(std::move(options)).WithoutProxy(), &err);
    EXPECT_TRUE(err.ok()) << err.text();
    return s;
  }
  // Checks the next request as an API method call and gives its form.
  static url::Values NextCall(const std::string& method) {
    auto r = peer().Next();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/" + method);
    EXPECT_EQ(r.Header("Host"), "slack.com");
    EXPECT_EQ(r.Header("Authorization"), kBearer);
    EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded") << method;
    return url::ParseQuery(r.body);
  }
  // Checks the next request as the upload of file to the slot id.
  static void ExpectUpload(const std::string& id, const types::File& file) {
    auto r = peer().Next();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/upload/v1/" + id);
    EXPECT_EQ(r.Header("Host"), "files.slack.com");
    EXPECT_FALSE(r.Header("Authorization").has_value());
    EXPECT_EQ(r.Header("Content-Type"), file.type);
    EXPECT_EQ(r.body, file.bytes());
  }
  static url::Values Form(std::vector<std::pair<std::string, std::string>> fields) {
    url::Values form;
    for (auto& [k, v] : fields) form.Set(k, std::move(v));
    return form;
  }
};

TEST_F(SlackFiles, TheTextGoesFirstThenEachFileIsUploadedAndAllAreSharedAtOnce) {
  const auto jpeg = testpeers::CameraJPEG();
  const auto pdf = testpeers::ScannerPDF();
  auto s = Ready(kAPIURL + "?thread_ts=1.5");
  auto params = WithFiles({jpeg, pdf});
  peer().Push(200, "OK", R"({"ok":true})");
  peer().Push(200, "OK", uploadSlot("F0JPG"));
  peer().Push(200, "OK", "OK - 30");
  peer().Push(200, "OK", uploadSlot("F0PDF"));
  ASSERT_TRUE(SendNow(*s, "Motion on camera 2", &params).ok());

  auto text = peer().Next();
  EXPECT_EQ(text.target, "/api/chat.postMessage");
  EXPECT_EQ(text.Header("Content-Type"), "application/json");
  EXPECT_EQ(text.body,
            "{\n\"text\": \"\",\n\"attachments\": [\n{\n\"text\": \"Motion on camera 2\"\n}\n],\n"
            "\"thread_ts\": \"1.5\",\n\"channel\": \"C0123456789\"\n}");
  EXPECT_EQ(NextCall("files.getUploadURLExternal"), Form({{"filename", "snapshot.jpg"}, {"length", "30"}}));
  ExpectUpload("F0JPG", jpeg);
  EXPECT_EQ(NextCall("files.getUploadURLExternal"),
            Form({{"filename", "scan.pdf"}, {"length", std::to_string(testpeers::kPDF.size())}}));
  ExpectUpload("F0PDF", pdf);
  EXPECT_EQ(NextCall("files.completeUploadExternal"),
            Form({{"files", R"([{"id":"F0JPG","title":"snapshot.jpg"},{"id":"F0PDF","title":"scan.pdf"}])"},
                  {"channel_id", "C0123456789"},
                  {"thread_ts", "1.5"}}));
}

TEST_F(SlackFiles, FilesAloneSendNoEmptyTextButATitleStillGoesOut) {
  const auto pdf = testpeers::FileOf("../Rechnung \"März\".pdf", "application/pdf", testpeers::kPDF);
  auto params = WithFiles({pdf});
  struct Case {
    std::string query, text;  // text: the body of the message call, none when empty
  } cases[] = {
      {"", ""},
      {"?title=Scan", "{\n\"text\": \"Scan\",\n\"channel\": \"C0123456789\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto s = Ready(kAPIURL + c.query);
    if (!c.text.empty()) peer().Push(200, "OK", R"({"ok":true})");
    peer().Push(200, "OK", uploadSlot("F1"));
    ASSERT_TRUE(SendNow(*s, "", &params).ok());
    if (!c.text.empty()) {
      EXPECT_EQ(peer().Next().body, c.text);
    }
    EXPECT_EQ(NextCall("files.getUploadURLExternal"),
              Form({{"filename", "../Rechnung \"März\".pdf"}, {"length", std::to_string(testpeers::kPDF.size())}}));
    ExpectUpload("F1", pdf);
    EXPECT_EQ(NextCall("files.completeUploadExternal"),
              Form({{"files", R"([{"id":"F1","title":"../Rechnung \"März\".pdf"}])"}, {"channel_id", "C0123456789"}}));
  }
}

TEST_F(SlackFiles, AFailingStepFailsTheSendAsAFailedTextDoes) {
  struct Case {
    std::string name;
    std::vector<std::tuple<int, std::string, std::string>> answers;  // after the text's
    std::string want;
  } cases[] = {
      {"no upload slot", {{200, "OK", R"({"ok":false,"error":"invalid_auth"})"}}, "api response: invalid_auth"},
      {"slot call refused", {{500, "Internal Server Error", "oops"}}, "got HTTP 500 Internal Server Error"},
      {"slot without an address", {{200, "OK", R"({"ok":true})"}}, "api response: no upload address"},
      {"upload refused", {{200, "OK", uploadSlot("F3")}, {403, "Forbidden", "denied"}},
       "failed to upload file: got HTTP 403 Forbidden"},
      {"share refused",
       {{200, "OK", uploadSlot("F3")}, {200, "OK", "OK"}, {200, "OK", R"({"ok":false,"error":"not_in_channel"})"}},
       "api response: not_in_channel"},
  };
  auto s = Ready(kAPIURL);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer().Push(200, "OK", R"({"ok":true})");
    for (const auto& [status, reason, body] : c.answers) peer().Push(status, reason, body);
    auto params = WithFiles({testpeers::ScannerPDF()});
    Error err = SendNow(*s, "scan", &params);
    EXPECT_EQ(err.text(), "failed to send slack notification: " + c.want);
    EXPECT_EQ(err.text().find(kAPISecret), std::string::npos);
    EXPECT_EQ(peer().Take().size(), 1 + c.answers.size());
  }
}

TEST_F(SlackFiles, OnlyTheWebAPISendsFilesAndAWebhookIgnoresThem) {
  EXPECT_TRUE(TakesOf(kAPIURL).files);
  EXPECT_TRUE(TakesOf("slack://xoxp:123456789-123456789-" + kAPISecret + "@C0123456789?color=good").files);
  EXPECT_FALSE(TakesOf(kHookURL).files);
  EXPECT_FALSE(TakesOf("slack://T00000000/B00000000/XXXXXXXXXXXXXXXXXXXXXXXX").files);

  peer().Push(200, "OK", "ok");
  auto s = Ready(kHookURL);
  auto params = WithFiles({testpeers::CameraJPEG()});
  ASSERT_TRUE(SendNow(*s, "Motion", &params).ok());
  auto r = peer().Next();
  EXPECT_EQ(r.Header("Host"), webhookHost);
  EXPECT_EQ(r.body, R"({"text":"","attachments":[{"text":"Motion"}]})");
}

}  // namespace
}  // namespace brimlet::services::slack::files_test
