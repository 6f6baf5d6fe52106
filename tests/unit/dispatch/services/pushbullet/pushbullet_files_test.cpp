#include "dispatch/services/pushbullet/pushbullet.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "dispatch/send.hpp"
#include "peers/files.hpp"
#include "peers/multipart.hpp"
#include "peers/service_peer.hpp"

namespace brimlet::services::pushbullet::files_test {
namespace {

using testpeers::SendNow;

constexpr const char* kHost = "api.pushbullet.com";
constexpr const char* kUploadHost = "upload.pushbullet.com";
const std::string kToken = "o.abcdefghijklmnopqrstuvwxyz012345";
constexpr const char* kReply = R"({"active":true,"iden":"ujpah72o0","created":1.4e9,"type":"note","dismissed":false})";

// name, file name, type, bytes
using Part = std::tuple<std::string, std::optional<std::string>, std::string, std::string>;

types::Params WithFiles(types::Files files) {
  types::Params params;
  params.files = std::move(files);
  return params;
}

std::string Slot(const std::string& id, const std::string& name) {
  return R"({"file_name":")" + name + R"(","file_type":"x","file_url":"https://dl.pushbulletusercontent.com/)" + id +
         "/" + name + R"(","upload_url":"https://upload.pushbullet.com/upload-legacy/)" + id + R"("})";
}
std::string Note(const std::string& body, const std::string& channel = "", const std::string& device = "") {
  return "{\n\"type\": \"note\",\n\"title\": \"\",\n\"body\": \"" + body +
         "\",\n\"email\": \"\",\n\"channel_tag\": \"" + channel + "\",\n\"device_iden\": \"" + device + "\"\n}";
}
std::string FilePushOf(const std::string& id, const types::File& f, const std::string& channel = "",
                       const std::string& device = "") {
  return "{\n\"type\": \"file\",\n\"file_name\": \"" + f.name + "\",\n\"file_type\": \"" + f.type +
         "\",\n\"file_url\": \"https://dl.pushbulletusercontent.com/" + id + "/" + f.name +
         "\",\n\"body\": \"\",\n\"email\": \"\",\n\"channel_tag\": \"" + channel + "\",\n\"device_iden\": \"" + device +
         "\"\n}";
}

// One TLS peer standing in for the API host and the upload host; it answers as a push was created.
class PushbulletFiles : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() {
    Start({kHost, kUploadHost});
    peer().Default(200, "", kReply);
  }
  static std::unique_ptr<Service> Ready(const std::string& rest) {
    const std::string to = ":443:127.0.0.1:" + std::to_string(peer().port());
    http::Options options{.connect_to = {kHost + to, kUploadHost + to}, .extra_ca_file = peer().Certificates().ca_file};
    Error err;
    auto s = testpeers::Ready<Service>("pushbullet://" + kToken + rest, http::Client(std::move(options)).WithoutProxy(),
                                       &err);
    EXPECT_TRUE(err.ok()) << err.text();
    return s;
  }
  // Checks the next two requests as the upload of f to the slot id.
  static void ExpectUpload(const std::string& id, const types::File& f) {
    auto slot = peer().Next();
    EXPECT_EQ(slot.target, "/v2/upload-request");
    EXPECT_EQ(slot.Header("Host"), kHost);
    EXPECT_EQ(slot.Header("Access-Token"), kToken);
    EXPECT_EQ(slot.Header("Content-Type"), "application/json");
    EXPECT_EQ(slot.body, "{\n\"file_name\": \"" + f.name + "\",\n\"file_type\": \"" + f.type + "\"\n}");
    auto upload = peer().Next();
    EXPECT_EQ(upload.method, "POST");
    EXPECT_EQ(upload.target, "/upload-legacy/" + id);
    EXPECT_EQ(upload.Header("Host"), kUploadHost);
    EXPECT_FALSE(upload.Header("Access-Token").has_value());
    auto parts = testpeers::ParseMultipart(upload.Header("Content-Type").value_or(""), upload.body);
    ASSERT_TRUE(parts && parts->size() == 1) << upload.body;
    const auto& p = parts->front();
    EXPECT_EQ(Part(p.name, p.filename, p.type, p.data), Part("file", f.name, f.type, std::string(f.bytes())));
  }
  static void ExpectPush(const std::string& body) {
    auto r = peer().Next();
    EXPECT_EQ(r.target, "/v2/pushes");
    EXPECT_EQ(r.Header("Access-Token"), kToken);
    EXPECT_EQ(r.body, body);
  }
};

TEST_F(PushbulletFiles, EachFileIsUploadedOnceThenPushedAfterTheNoteToEveryTarget) {
  const auto jpeg = testpeers::CameraJPEG();
  const auto pdf = testpeers::ScannerPDF();
  auto s = Ready("/phone/%23ops");
  auto params = WithFiles({jpeg, pdf});
  peer().Push(200, "", Slot("J", "snapshot.jpg"));
  peer().Push(204, "", "");
  peer().Push(200, "", Slot("P", "scan.pdf"));
  peer().Push(204, "", "");
  ASSERT_TRUE(SendNow(*s, "Motion on camera 2", &params).ok());
  ExpectUpload("J", jpeg);
  ExpectUpload("P", pdf);
  ExpectPush(Note("Motion on camera 2", "", "phone"));
  ExpectPush(FilePushOf("J", jpeg, "", "phone"));
  ExpectPush(FilePushOf("P", pdf, "", "phone"));
  ExpectPush(Note("Motion on camera 2", "ops"));
  ExpectPush(FilePushOf("J", jpeg, "ops"));
  ExpectPush(FilePushOf("P", pdf, "ops"));
}

TEST_F(PushbulletFiles, FilesAloneAreNoEmptyNoteAndANameIsALabel) {
  const auto pdf = testpeers::FileOf("../Rechnung März.pdf", "application/pdf", testpeers::kPDF);
  auto s = Ready("");
  auto params = WithFiles({pdf});
  peer().Push(200, "", Slot("R", "Rechnung.pdf"));
  peer().Push(204, "", "");
  ASSERT_TRUE(SendNow(*s, "", &params).ok());
  ExpectUpload("R", pdf);
  ExpectPush("{\n\"type\": \"file\",\n\"file_name\": \"../Rechnung März.pdf\",\n\"file_type\": \"application/pdf\",\n"
             "\"file_url\": \"https://dl.pushbulletusercontent.com/R/Rechnung.pdf\",\n\"body\": \"\",\n"
             "\"email\": \"\",\n\"channel_tag\": \"\",\n\"device_iden\": \"\"\n}");
}

TEST_F(PushbulletFiles, AFileOverTheLimitIsNamedInTheNoteAndTheOthersGoOut) {
  const auto jpeg = testpeers::CameraJPEG();
  auto s = Ready("");
  auto params = WithFiles({testpeers::Sized("clip.mp4", "video/mp4", maxFileSize + 1), jpeg});
  peer().Push(200, "", Slot("J", "snapshot.jpg"));
  peer().Push(204, "", "");
  ASSERT_TRUE(SendNow(*s, "Motion", &params).ok());
  ExpectUpload("J", jpeg);
  ExpectPush(Note(R"(Motion\nAttachment: clip.mp4 (25.0 MB) (too large to forward))"));
  ExpectPush(FilePushOf("J", jpeg));
}

TEST_F(PushbulletFiles, AFailedUploadFailsTheSendBeforeAnyPush) {
  const std::string invalid =
      R"({"error":{"cat":"~(=^‥^)ノ","message":"Access token is missing or invalid.","type":"invalid_request"}})";
  struct Case {
    std::string name;
    std::vector<std::tuple<int, std::string, std::string>> answers;
    std::string want;
  } cases[] = {
      {"slot refused by the API", {{401, "Unauthorized", invalid}}, "API error: Access token is missing or invalid."},
      {"slot call failing", {{503, "Service Unavailable", "busy"}},
       "failed to upload file: got HTTP 503 Service Unavailable"},
      {"slot without an address", {{200, "", R"({"file_url":"https://dl.pushbulletusercontent.com/x"})"}},
       "failed to upload file: no upload address in the reply"},
      {"upload refused", {{200, "", Slot("U", "scan.pdf")}, {403, "Forbidden", "<Error/>"}},
       "failed to upload file: got HTTP 403 Forbidden"},
  };
  auto s = Ready("/a/b");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [status, reason, body] : c.answers) peer().Push(status, reason, body);
    auto params = WithFiles({testpeers::ScannerPDF()});
    Error err = SendNow(*s, "scan", &params);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(err.text().find(kToken), std::string::npos);
    auto requests = peer().Take();
    EXPECT_EQ(requests.size(), c.answers.size());
    for (const auto& r : requests) EXPECT_NE(r.target, "/v2/pushes");
  }

  // A file push that fails ends the send as a failed note does.
  peer().Push(200, "", Slot("U", "scan.pdf"));
  peer().Push(204, "", "");
  peer().Push(200, "", kReply);
  peer().Push(401, "Unauthorized", invalid);
  auto params = WithFiles({testpeers::ScannerPDF()});
  EXPECT_EQ(SendNow(*s, "scan", &params).text(), "API error: Access token is missing or invalid.");
  EXPECT_EQ(peer().Take().size(), 4u);
}

TEST(PushbulletFilesConfig, TransportFailureOfAnUploadIsTheReasonOnly) {
  testpeers::ServicePeer fresh(true, {kHost, kUploadHost});
  const std::string to = ":443:127.0.0.1:" + std::to_string(fresh.port());
  http::Options options{.connect_to = {kHost + to, kUploadHost + to}, .extra_ca_file = fresh.Certificates().ca_file};
  Error err;
  auto s = testpeers::Ready<Service>("pushbullet://" + kToken, http::Client(std::move(options)).WithoutProxy(), &err);
  ASSERT_TRUE(err.ok()) << err.text();
  fresh.Push(200, "", Slot("U", "scan.pdf"));
  fresh.PushDrop();
  auto params = WithFiles({testpeers::ScannerPDF()});
  EXPECT_EQ(SendNow(*s, "x", &params).text(), "failed to upload file: server closed the connection without a reply");
  EXPECT_EQ(fresh.Next().target, "/v2/upload-request");
  EXPECT_EQ(fresh.Next().target, "/upload-legacy/U");
  EXPECT_TRUE(TakesOf("pushbullet://" + kToken + "/phone").files);
}

}  // namespace
}  // namespace brimlet::services::pushbullet::files_test
