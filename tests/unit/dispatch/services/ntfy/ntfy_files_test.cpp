#include "dispatch/services/ntfy/ntfy.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/base64.hpp"
#include "peers/files.hpp"
#include "peers/service_peer.hpp"

namespace brimlet::services::ntfy::files_test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
constexpr const char* kPublished = R"({"id":"x","event":"message"})";

types::Params WithFiles(types::Files files) {
  types::Params params;
  params.files = std::move(files);
  return params;
}

// The text an RFC 2047 encoded word stands for, or the value itself when it is none.
std::string Decoded(const std::string& value) {
  const std::string open = "=?UTF-8?B?", close = "?=";
  if (!value.starts_with(open) || !value.ends_with(close)) return value;
  auto text = base64::Decode(std::string_view(value).substr(open.size(), value.size() - open.size() - close.size()));
  return text ? *text : "bad base64 in " + value;
}

class NtfyFiles : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() {
    Start({"ntfy.sh"});
    peer().Default(200, "", kPublished);
  }
  // The headers of r other than those every request has, in order of name.
  static Headers Own(const testpeers::PeerRequest& r) {
    Headers out;
    for (const auto& name : r.HeaderNames()) {
      if (name != "Host" && name != "Content-Length" && name != "User-Agent") out.emplace_back(name, *r.Header(name));
    }
    return out;
  }
};

TEST_F(NtfyFiles, EachFileIsTheBodyOfAPutTheFirstCarryingTheMessage) {
  const auto jpeg = testpeers::CameraJPEG();
  const auto pdf = testpeers::ScannerPDF();
  auto s = Make("ntfy://u:S3cretPw@ntfy.sh/alerts?title=Front+door&tags=camera,warning&priority=high"
                "&click=https://c.test&actions=view,+Open,+https://x.test&cache=no");
  auto params = WithFiles({jpeg, pdf});
  ASSERT_TRUE(testpeers::SendNow(*s, "Motion on camera 2", &params).ok());
  auto first = peer().Next();
  EXPECT_EQ(first.method, "PUT");
  EXPECT_EQ(first.target, "/alerts");
  EXPECT_EQ(first.body, testpeers::kJPEG);
  EXPECT_EQ(first.Header("User-Agent"), "brimlet/0.8.0");
  EXPECT_EQ(Own(first), (Headers{{"Actions", "view, Open, https://x.test"},
                                 {"Authorization", "Basic dTpTM2NyZXRQdw=="},
                                 {"Cache", "no"},
                                 {"Click", "https://c.test"},
                                 {"Filename", "snapshot.jpg"},
                                 {"Message", "Motion on camera 2"},
                                 {"Priority", "High"},
                                 {"Tags", "camera,warning"},
                                 {"Title", "Front door"}}));
  auto second = peer().Next();
  EXPECT_EQ(second.method, "PUT");
  EXPECT_EQ(second.target, "/alerts");
  EXPECT_EQ(second.body, testpeers::kPDF);
  EXPECT_EQ(Own(second), (Headers{{"Authorization", "Basic dTpTM2NyZXRQdw=="},
                                  {"Cache", "no"},
                                  {"Filename", "scan.pdf"},
                                  {"Priority", "High"},
                                  {"Tags", "camera,warning"}}));
}

TEST_F(NtfyFiles, HeaderValuesBeyondPrintableASCIIAreEncodedWords) {
  struct Case {
    std::string value;
    bool encoded;
  } cases[] = {
      {"Motion on camera 2", false},
      {"", false},
      {"Bewegung an der T\xc3\xbcr", true},
      {"line one\nline two", true},
      {"cr\rlf", true},
      {"tab\there", true},
      {"=?UTF-8?B?eA==?=", true},  // would otherwise be decoded
      {std::string("nul\0byte\xff", 9), true},
  };
  for (const auto& c : cases) {
    const std::string v = HeaderValue(c.value);
    EXPECT_EQ(v != c.value, c.encoded) << v;
    EXPECT_EQ(Decoded(v), c.value) << v;
  }
  EXPECT_EQ(HeaderValue("\xc3\xbc"), "=?UTF-8?B?w7w=?=");

  // Through the service: the title, the message and the file name.
  auto s = Make("ntfy://ntfy.sh/alerts?title=T%C3%BCr");
  const std::string message = "Bewegung erkannt\nKamera 2";
  auto params = WithFiles({testpeers::FileOf("Rechnung M\xc3\xa4rz.pdf", "application/pdf", testpeers::kPDF)});
  ASSERT_TRUE(testpeers::SendNow(*s, message, &params).ok());
  auto r = peer().Next();
  for (const auto& [name, want] : Headers{{"Title", "T\xc3\xbcr"}, {"Message", message}, {"Filename", "Rechnung M\xc3\xa4rz.pdf"}}) {
    const std::string sent = r.Header(name).value_or("absent");
    EXPECT_TRUE(sent.starts_with("=?UTF-8?B?")) << name << ": " << sent;
    EXPECT_EQ(Decoded(sent), want) << name;
  }
  EXPECT_EQ(r.body, testpeers::kPDF);
}

TEST_F(NtfyFiles, AFileOverTheLimitIsNamedInTheMessage) {
  const auto jpeg = testpeers::CameraJPEG();
  const auto big = testpeers::Sized("clip.mp4", "video/mp4", maxFileBytes + 1);
  const std::string line = "Attachment: clip.mp4 (15.0 MB) (too large to forward)";
  auto s = Make("ntfy://ntfy.sh/alerts?priority=low");
  auto params = WithFiles({big, jpeg});
  ASSERT_TRUE(testpeers::SendNow(*s, "Motion", &params).ok());
  auto r = peer().Next();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.body, testpeers::kJPEG);
  EXPECT_EQ(Own(r), (Headers{{"Filename", "snapshot.jpg"}, {"Message", HeaderValue("Motion\n" + line)}, {"Priority", "Low"}}));

  // Nothing to upload: the text with the line goes out as today.
  auto onlyBig = WithFiles({big});
  ASSERT_TRUE(testpeers::SendNow(*s, "Motion", &onlyBig).ok());
  r = peer().Next();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, "Motion\n" + line);
  EXPECT_EQ(Own(r), (Headers{{"Priority", "Low"}}));
}

TEST_F(NtfyFiles, AFileWithoutTextHasNoMessageHeader) {
  auto s = Make("ntfy://ntfy.sh/scans");
  auto params = WithFiles({testpeers::ScannerPDF()});
  ASSERT_TRUE(testpeers::SendNow(*s, "", &params).ok());
  auto r = peer().Next();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.body, testpeers::kPDF);
  EXPECT_EQ(Own(r), (Headers{{"Filename", "scan.pdf"}, {"Priority", "Default"}}));
}

TEST_F(NtfyFiles, AFailedUploadFailsAsAFailedTextDoes) {
  struct Case {
    std::string name;
    std::function<void(testpeers::ServicePeer&)> script;
    std::string want;
    std::size_t requests;
  } cases[] = {
      {"JSON error", [](auto& p) { p.Push(413, "Payload Too Large", R"({"code":41301,"http":413,"error":"attachment too large"})"); },
       "server response: attachment too large (41301)", 1},
      {"plain error", [](auto& p) { p.Push(500, "Internal Server Error", "oops"); }, "got HTTP 500 Internal Server Error", 1},
      {"success not JSON", [](auto& p) { p.Push(200, "", "ok"); }, "", 1},
      {"second upload", [](auto& p) { p.Push(200, "", kPublished); p.Push(507, "Insufficient Storage", "{}"); },
       "got HTTP 507 Insufficient Storage", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Make("ntfy://u:S3cretPw@ntfy.sh/t");
    c.script(peer());
    auto params = WithFiles({testpeers::CameraJPEG(), testpeers::ScannerPDF()});
    Error err = testpeers::SendNow(*s, "Motion", &params);
    EXPECT_FALSE(err.ok());
    EXPECT_TRUE(err.text().starts_with("failed to send ntfy notification: " + c.want)) << err.text();
    EXPECT_EQ(err.text().find("S3cretPw"), std::string::npos);
    for (std::size_t i = 0; i < c.requests; ++i) EXPECT_EQ(peer().Next().method, "PUT");
  }
  // The server's reply stays reachable, as for a text.
  auto s = Make("ntfy://ntfy.sh/t");
  peer().Push(413, "", R"({"code":41301,"error":"attachment too large"})");
  auto params = WithFiles({testpeers::CameraJPEG()});
  Error err = testpeers::SendNow(*s, "Motion", &params);
  ASSERT_NE(err.As<apiResponse>(), nullptr);
  EXPECT_EQ(err.As<apiResponse>()->Code, 41301);
  peer().Next();
}

TEST_F(NtfyFiles, AnAttachmentByURLKeepsTheTextRequestOfToday) {
  const std::string withAttach = "ntfy://ntfy.sh/t?attach=https://a.test/f.png";
  Service probe;
  EXPECT_FALSE(probe.SendsFiles(*url::Parse(withAttach)));
  EXPECT_TRUE(probe.SendsFiles(*url::Parse("ntfy://ntfy.sh/t")));
  auto s = Make(withAttach);
  auto params = WithFiles({testpeers::CameraJPEG()});
  ASSERT_TRUE(testpeers::SendNow(*s, "Motion", &params).ok());
  auto r = peer().Next();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, "Motion");
  EXPECT_EQ(Own(r), (Headers{{"Attach", "https://a.test/f.png"}, {"Priority", "Default"}}));
}

}  // namespace
}  // namespace brimlet::services::ntfy::files_test
