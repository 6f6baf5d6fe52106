#include "dispatch/services/matrix/matrix.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dispatch/send.hpp"
#include "peers/capture_logger.hpp"
#include "peers/files.hpp"
#include "peers/service_peer.hpp"

namespace brimlet::services::matrix::files_test {
namespace {

using testpeers::SendNow;

constexpr const char* kHost = "matrix.brimlet.test";
constexpr const char* kToken = "syt_F1leS3cret";

types::Params WithFiles(types::Files files) {
  types::Params params;
  params.files = std::move(files);
  return params;
}

std::string uploadTarget(const std::string& name) {
  return "/_matrix/media/v3/upload?filename=" + name + "&access_token=" + kToken;
}
std::string joinTarget(const std::string& room) {
  return "/_matrix/client/r0/join/" + room + "?access_token=" + kToken;
}
std::string sendTarget(const std::string& room) {
  return "/_matrix/client/r0/rooms/" + room + "/send/m.room.message?access_token=" + kToken;
}
std::string textEvent(const std::string& text) { return R"({"msgtype":"m.text","body":")" + text + R"("})"; }

// One TLS peer standing in for the homeserver; the access token is given, so Initialize asks nothing.
class MatrixFiles : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() {
    Start({kHost});
    peer().Default(200, "", R"({"event_id":"$e"})");
  }
  static std::unique_ptr<Service> Ready(const std::string& query = "", types::LoggerPtr logger = nullptr) {
    return Make(std::string("matrix://:") + kToken + "@" + kHost + "/" + query, "", 443, std::move(logger));
  }
  static void expect(const std::string& target, const std::string& type, const std::string& body) {
    auto r = peer().Next();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, target);
    EXPECT_EQ(r.Header("Content-Type"), type) << target;
    EXPECT_EQ(r.body, body) << target;
  }
};

TEST_F(MatrixFiles, EachFileIsUploadedOnceAndFollowsTheTextInEveryRoom) {
  auto s = Ready("?rooms=!a:h,ops");
  auto params = WithFiles({testpeers::CameraJPEG(), testpeers::ScannerPDF()});
  peer().Push(200, "", R"({"content_uri":"mxc://h/Jpg"})");
  peer().Push(200, "", R"({"content_uri":"mxc://h/Pdf"})");
  peer().Push(200, "", R"({"room_id":"!a:h"})");
  peer().Push(200, "", R"({"event_id":"$1"})");
  peer().Push(200, "", R"({"event_id":"$2"})");
  peer().Push(200, "", R"({"event_id":"$3"})");
  peer().Push(200, "", R"({"room_id":"!ops:h"})");
  ASSERT_TRUE(SendNow(*s, "Motion on camera 2", &params).ok());

  expect(uploadTarget("snapshot.jpg"), "image/jpeg", testpeers::kJPEG);
  expect(uploadTarget("scan.pdf"), "application/pdf", testpeers::kPDF);
  const std::string image =
      R"({"msgtype":"m.image","body":"snapshot.jpg","url":"mxc://h/Jpg","info":{"mimetype":"image/jpeg","size":30}})";
  const std::string file = R"({"msgtype":"m.file","body":"scan.pdf","url":"mxc://h/Pdf","info":{"mimetype":)"
                           R"("application/pdf","size":)" +
                           std::to_string(testpeers::kPDF.size()) + "}}";
  for (const std::string room : {"%21a:h", "%23ops"}) {
    SCOPED_TRACE(room);
    expect(joinTarget(room), "application/json", "null");
    const std::string id = room == "%23ops" ? "%21ops:h" : room;
    expect(sendTarget(id), "application/json", textEvent("Motion on camera 2"));
    expect(sendTarget(id), "application/json", image);
    expect(sendTarget(id), "application/json", file);
  }
}

TEST_F(MatrixFiles, FilesAloneNeedNoTextAndTheNameIsALabel) {
  auto s = Ready();
  auto params = WithFiles({testpeers::FileOf("../Rechnung März.pdf", "application/pdf", testpeers::kPDF)});
  peer().Push(200, "", R"({"content_uri":"mxc://h/R"})");
  peer().Push(200, "", R"({"joined_rooms":["!a:h"]})");
  ASSERT_TRUE(SendNow(*s, "", &params).ok());
  expect(uploadTarget("..%2FRechnung+M%C3%A4rz.pdf"), "application/pdf", testpeers::kPDF);
  auto joined = peer().Next();
  EXPECT_EQ(joined.method, "GET");
  EXPECT_EQ(joined.target, std::string("/_matrix/client/r0/joined_rooms?access_token=") + kToken);
  expect(sendTarget("%21a:h"), "application/json",
         R"({"msgtype":"m.file","body":"../Rechnung März.pdf","url":"mxc://h/R","info":{"mimetype":)"
         R"("application/pdf","size":)" + std::to_string(testpeers::kPDF.size()) + "}}");
}

TEST_F(MatrixFiles, AFileOverTheLimitIsNamedAndTheOthersGoOut) {
  auto s = Ready("?room=!a:h");
  auto params = WithFiles({testpeers::Sized("dump.bin", "application/octet-stream", maxFileSize + 1),
                           testpeers::CameraJPEG()});
  peer().Push(200, "", R"({"content_uri":"mxc://h/Jpg"})");
  peer().Push(200, "", R"({"room_id":"!a:h"})");
  ASSERT_TRUE(SendNow(*s, "Motion", &params).ok());
  expect(uploadTarget("snapshot.jpg"), "image/jpeg", testpeers::kJPEG);
  expect(joinTarget("%21a:h"), "application/json", "null");
  expect(sendTarget("%21a:h"), "application/json",
         textEvent(R"(Motion\nAttachment: dump.bin (50.0 MB) (too large to forward))"));
  EXPECT_EQ(peer().Next().body,
            R"({"msgtype":"m.image","body":"snapshot.jpg","url":"mxc://h/Jpg","info":{"mimetype":"image/jpeg","size":30}})");
}

TEST_F(MatrixFiles, AFailedUploadFailsTheSendBeforeAnyRoomHearsOfIt) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string want;
  } cases[] = {
      {"refused by the server",
       [] { peer().Push(413, "Payload Too Large", R"({"errcode":"M_TOO_LARGE","error":"File exceeds limit"})"); },
       "failed to upload file: File exceeds limit"},
      {"failing without a Matrix error", [] { peer().Push(502, "Bad Gateway", "<html>"); },
       "failed to upload file: got HTTP 502 Bad Gateway"},
      {"answered without a URI", [] { peer().Push(200, "", "{}"); }, "failed to upload file: no content URI in the reply"},
  };
  auto log = std::make_shared<testpeers::CaptureLogger>();
  auto s = Ready("?room=!a:h", log);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    auto params = WithFiles({testpeers::ScannerPDF()});
    Error err = SendNow(*s, "scan", &params);
    EXPECT_EQ(err.text(), "1 error(s) sending message, with initial error: " + c.want);
    EXPECT_EQ(peer().Next().target, uploadTarget("scan.pdf"));
    EXPECT_EQ(peer().Pending(), 0u);
  }

  // Nor does a dropped connection name the token.
  testpeers::ServicePeer fresh(true, {kHost});
  Error err;
  auto dropped = testpeers::Ready<Service>(std::string("matrix://:") + kToken + "@" + kHost + "/?room=!a:h",
                                           fresh.ClientFor(kHost), &err, log);
  ASSERT_TRUE(err.ok()) << err.text();
  fresh.PushDrop();
  auto params = WithFiles({testpeers::CameraJPEG()});
  EXPECT_EQ(SendNow(*dropped, "x", &params).text(),
            "1 error(s) sending message, with initial error: failed to upload file: server closed the connection "
            "without a reply");
  EXPECT_EQ(fresh.Next().target, uploadTarget("snapshot.jpg"));
  for (const auto& line : log->Lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST(MatrixFilesConfig, EveryConfigurationSendsFiles) {
  EXPECT_TRUE(TakesOf("matrix://:tok@matrix.example.org").files);
  EXPECT_TRUE(TakesOf("matrix://bot:pw@matrix.example.org/?rooms=a,b&disableTLS=yes").files);
}

}  // namespace
}  // namespace brimlet::services::matrix::files_test
