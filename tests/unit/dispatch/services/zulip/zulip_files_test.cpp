#include "dispatch/services/zulip/zulip.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "dispatch/send.hpp"
#include "peers/files.hpp"
#include "peers/multipart.hpp"
#include "peers/service_peer.hpp"

namespace brimlet::services::zulip::files_test {
namespace {

using testpeers::SendNow;

constexpr const char* kHost = "zulip.brimlet.test";
constexpr const char* kKey = "s3cr3tK3y";
const std::string kURL = std::string("zulip://bot%40example.org:") + kKey + "@" + kHost + "/?stream=ops&topic=alerts";
// base64("bot@example.org:s3cr3tK3y")
constexpr const char* kAuthorization = "Basic Ym90QGV4YW1wbGUub3JnOnMzY3IzdEszeQ==";

// name, file name, type, bytes
using Part = std::tuple<std::string, std::optional<std::string>, std::string, std::string>;

types::Params WithFiles(types::Files files) {
  types::Params params;
  params.files = std::move(files);
  return params;
}

// One TLS peer standing in for the Zulip server, answering 200 unless a test queues something else.
class ZulipFiles : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() { Start({kHost}); }
  // Checks the next request as the upload of one file and gives its single part.
  static Part NextUpload() {
    auto r = peer().Next();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v1/user_uploads");
    EXPECT_EQ(r.Header("Authorization"), kAuthorization);
    auto parts = testpeers::ParseMultipart(r.Header("Content-Type").value_or(""), r.body);
    EXPECT_TRUE(parts && parts->size() == 1) << r.body;
    if (!parts || parts->empty()) return {};
    const auto& p = parts->front();
    return {p.name, p.filename, p.type, p.data};
  }
  static Part FilePart(const types::File& f) { return {"file", f.name, f.type, std::string(f.bytes())}; }
  // The content of the next request, checked as today's message call.
  static std::string NextContent() {
    auto r = peer().Next();
    EXPECT_EQ(r.target, "/api/v1/messages");
    EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
    auto form = url::ParseQuery(r.body);
    EXPECT_EQ(form.Get("to"), "ops");
    EXPECT_EQ(form.Get("topic"), "alerts");
    return form.Get("content");
  }
};

TEST_F(ZulipFiles, EachFileIsUploadedAndLinkedOnALineOfItsOwn) {
  const auto jpeg = testpeers::CameraJPEG();
  const auto pdf = testpeers::ScannerPDF();
  auto s = Make(kURL);
  auto params = WithFiles({jpeg, pdf});
  peer().Push(200, "", R"({"result":"success","msg":"","uri":"/user_uploads/2/ab/snapshot.jpg"})");
  // A server of today names the address "url" as well; one may name it so only.
  peer().Push(200, "", R"({"result":"success","msg":"","url":"/user_uploads/2/cd/scan.pdf"})");
  ASSERT_TRUE(SendNow(*s, "Motion on camera 2", &params).ok());
  EXPECT_EQ(NextUpload(), FilePart(jpeg));
  EXPECT_EQ(NextUpload(), FilePart(pdf));
  EXPECT_EQ(NextContent(),
            "Motion on camera 2\n[snapshot.jpg](/user_uploads/2/ab/snapshot.jpg)\n[scan.pdf](/user_uploads/2/cd/scan.pdf)");
}

TEST_F(ZulipFiles, FilesAloneAndNamesThatAreLabelsOnly) {
  struct Case {
    std::string name, link;
  } cases[] = {
      {"Rechnung März.pdf", "[Rechnung März.pdf](/user_uploads/x)"},
      {"../[draft] v2\\.pdf", "[../\\[draft\\] v2\\\\.pdf](/user_uploads/x)"},
      {"two\r\nlines.pdf", "[two  lines.pdf](/user_uploads/x)"},
  };
  auto s = Make(kURL);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pdf = testpeers::FileOf(c.name, "application/pdf", testpeers::kPDF);
    auto params = WithFiles({pdf});
    peer().Push(200, "", R"({"result":"success","uri":"/user_uploads/x"})");
    ASSERT_TRUE(SendNow(*s, "", &params).ok());
    auto part = NextUpload();
    EXPECT_EQ(std::get<3>(part), testpeers::kPDF);
    EXPECT_EQ(NextContent(), c.link);
  }
}

TEST_F(ZulipFiles, AFileOverTheLimitIsNamedAndTheOthersGoOut) {
  const auto jpeg = testpeers::CameraJPEG();
  auto s = Make(kURL);
  auto params = WithFiles({jpeg, testpeers::Sized("clip.mp4", "video/mp4", maxFileSize + 1)});
  peer().Push(200, "", R"({"result":"success","uri":"/user_uploads/2/ab/snapshot.jpg"})");
  ASSERT_TRUE(SendNow(*s, "Motion", &params).ok());
  EXPECT_EQ(NextUpload(), FilePart(jpeg));
  EXPECT_EQ(NextContent(),
            "Motion\nAttachment: clip.mp4 (25.0 MB) (too large to forward)\n[snapshot.jpg](/user_uploads/2/ab/snapshot.jpg)");
}

TEST_F(ZulipFiles, AFailedUploadFailsTheSendAndNoMessageGoesOut) {
  const auto pdf = testpeers::ScannerPDF();
  const auto jpeg = testpeers::CameraJPEG();
  // "\n[scan.pdf](/user_uploads/1)" is 28 bytes.
  const std::string nearlyFull(10000 - 27, 'm');
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string message;
    types::Files files;
    std::string want;
    std::size_t requests;
  } cases[] = {
      {"refused", [] { peer().Push(413, "Payload Too Large", R"({"result":"error","msg":"too big"})"); }, "scan", {pdf},
       "failed to send zulip message: failed to upload file: response status code 413 Payload Too Large", 1},
      {"no address", [] { peer().Push(200, "", R"({"result":"success","msg":""})"); }, "scan", {pdf},
       "failed to send zulip message: failed to upload file: no file address in the reply", 1},
      {"second of two refused",
       [] {
         peer().Push(200, "", R"({"uri":"/user_uploads/1"})");
         peer().Push(401, "Unauthorized", "");
       },
       "scan", {pdf, jpeg}, "failed to send zulip message: failed to upload file: response status code 401 Unauthorized", 2},
      {"links make the message too long", [] { peer().Push(200, "", R"({"uri":"/user_uploads/1"})"); }, nearlyFull,
       {pdf}, "message exceeds max size (10000 bytes): was 10001 bytes", 1},
      {"too long before any link", [] {}, std::string(10001, 'm'), {pdf},
       "message exceeds max size (10000 bytes): was 10001 bytes", 0},
  };
  auto s = Make(kURL);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    auto params = WithFiles(c.files);
    Error err = SendNow(*s, c.message, &params);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(err.text().find(kKey), std::string::npos);
    auto requests = peer().Take();
    EXPECT_EQ(requests.size(), c.requests);
    for (const auto& r : requests) EXPECT_EQ(r.target, "/api/v1/user_uploads");
  }
}

TEST(ZulipFilesConfig, TransportFailureOfAnUploadKeepsCredentialsOut) {
  testpeers::ServicePeer fresh(true, {kHost});
  Error err;
  auto s = testpeers::Ready<Service>(kURL, fresh.ClientFor(kHost), &err);
  ASSERT_TRUE(err.ok()) << err.text();
  fresh.PushDrop();
  auto params = WithFiles({testpeers::CameraJPEG()});
  EXPECT_EQ(SendNow(*s, "x", &params).text(),
            "failed to send zulip message: failed to upload file: server closed the connection without a reply");
  EXPECT_EQ(fresh.Next().target, "/api/v1/user_uploads");
  EXPECT_TRUE(TakesOf(kURL).files);
}

}  // namespace
}  // namespace brimlet::services::zulip::files_test
