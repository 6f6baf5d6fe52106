#include "dispatch/services/pushover/pushover.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/async.hpp"
#include "peers/files.hpp"
#include "peers/multipart.hpp"
#include "peers/service_peer.hpp"

namespace brimlet::services::pushover::files_test {
namespace {

// name, file name, type, bytes
using Part = std::tuple<std::string, std::optional<std::string>, std::string, std::string>;
using Parts = std::vector<Part>;

Part Field(std::string name, std::string value) { return {std::move(name), std::nullopt, "", std::move(value)}; }
Part Attachment(const types::File& f) { return {"attachment", f.name, f.type, std::string(f.bytes())}; }

types::Params WithFiles(types::Files files) {
  types::Params params;
  params.files = std::move(files);
  return params;
}

class PushoverFiles : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() { Start({"api.pushover.net"}); }
  // The next request, after checking where it went.
  static testpeers::PeerRequest Next() {
    auto r = peer().Next();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/1/messages.json");
    return r;
  }
  static Parts PartsOf(const testpeers::PeerRequest& r) {
    auto parts = testpeers::ParseMultipart(r.Header("Content-Type").value_or(""), r.body);
    EXPECT_TRUE(parts) << r.Header("Content-Type").value_or("no Content-Type");
    Parts out;
    for (const auto& p : parts.value_or(std::vector<testpeers::FormPart>{})) out.emplace_back(p.name, p.filename, p.type, p.data);
    return out;
  }
};

TEST_F(PushoverFiles, TheImageIsAttachedToTheFieldsOfToday) {
  const auto jpeg = testpeers::CameraJPEG();
  auto s = Make("pushover://Token:app%2Btok@userkey/?devices=phone,tablet&title=Front+door&priority=1");
  auto params = WithFiles({testpeers::ScannerPDF(), jpeg});
  ASSERT_TRUE(testpeers::SendNow(*s, "Motion on camera 2", &params).ok());
  EXPECT_EQ(PartsOf(Next()), (Parts{Field("device", "phone,tablet"),
                                    Field("message", "Motion on camera 2\nAttachment: scan.pdf (57 B)"),
                                    Field("priority", "1"), Field("title", "Front door"), Field("token", "app+tok"),
                                    Field("user", "userkey"), Attachment(jpeg)}));
}

TEST_F(PushoverFiles, OnlyTheFirstImageIsAttachedAndOnlyWhenSmallEnough) {
  const auto jpeg = testpeers::CameraJPEG();
  const auto png = testpeers::FileOf("inline.png", "image/png", testpeers::kPNG);
  const auto pdf = testpeers::ScannerPDF();
  const auto huge = testpeers::Sized("burst.jpg", "image/jpeg", maxAttachmentBytes + 1);
  struct Case {
    std::string name;
    types::Files files;
    std::optional<types::File> attached;
    std::vector<std::string> lines;
  } cases[] = {
      {"two images", {png, jpeg}, png, {types::AttachmentLine(jpeg.name, jpeg.size())}},
      {"document first", {pdf, jpeg}, jpeg, {types::AttachmentLine(pdf.name, pdf.size())}},
      {"first image too large", {huge, jpeg, pdf}, std::nullopt,
       {"Attachment: burst.jpg (5.0 MB) (too large to forward)", types::AttachmentLine(jpeg.name, jpeg.size()),
        types::AttachmentLine(pdf.name, pdf.size())}},
      {"no image", {pdf}, std::nullopt, {types::AttachmentLine(pdf.name, pdf.size())}},
  };
  auto s = Make("pushover://:tok@user");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = WithFiles(c.files);
    ASSERT_TRUE(testpeers::SendNow(*s, "Motion", &params).ok());
    const std::string message = types::WithLines("Motion", c.lines);
    auto r = Next();
    if (c.attached) {
      EXPECT_EQ(PartsOf(r), (Parts{Field("device", ""), Field("message", message), Field("priority", "0"),
                                   Field("token", "tok"), Field("user", "user"), Attachment(*c.attached)}));
    } else {
      // The form of today, with the files named.
      EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
      url::Values form;
      form.Set("device", "");
      form.Set("message", message);
      form.Set("priority", "0");
      form.Set("token", "tok");
      form.Set("user", "user");
      EXPECT_EQ(r.body, form.Encode());
    }
  }
}

TEST(PushoverAttachment, TheFirstImageUpToFiveMegabytes) {
  struct Case {
    std::vector<std::pair<std::string, std::size_t>> files;  // type, size
    int attached;                                            // index, or -1
    std::size_t named;
  } cases[] = {
      {{{"image/jpeg", maxAttachmentBytes}}, 0, 0},
      {{{"image/jpeg", maxAttachmentBytes + 1}}, -1, 1},
      {{{"text/plain", 1}, {"IMAGE/PNG", 1}, {"image/gif", 1}}, 1, 2},
      {{{"image/png", maxAttachmentBytes + 1}, {"image/gif", 1}}, -1, 2},
      {{{"application/pdf", 1}}, -1, 1},
      {{}, -1, 0},
  };
  for (const auto& c : cases) {
    types::Files files;
    for (const auto& [type, size] : c.files) files.push_back(testpeers::Sized("f", type, size));
    const auto choice = ChooseAttachment(files);
    ASSERT_EQ(choice.send.size(), c.attached < 0 ? 0u : 1u) << c.files.size();
    if (c.attached >= 0) EXPECT_EQ(choice.send.front(), &files[static_cast<std::size_t>(c.attached)]);
    EXPECT_EQ(choice.named.size(), c.named);
  }
}

TEST_F(PushoverFiles, AnImageWithoutTextIsNamedInTheMessage) {
  const auto jpeg = testpeers::CameraJPEG();
  auto s = Make("pushover://:tok@user");
  auto params = WithFiles({jpeg});
  ASSERT_TRUE(testpeers::SendNow(*s, "", &params).ok());
  EXPECT_EQ(PartsOf(Next()), (Parts{Field("device", ""), Field("message", "snapshot.jpg"), Field("priority", "0"),
                                    Field("token", "tok"), Field("user", "user"), Attachment(jpeg)}));
}

TEST_F(PushoverFiles, AFailedUploadFailsAsAFailedTextDoes) {
  auto s = Make("pushover://:secret-token@u?devices=phone");
  auto params = WithFiles({testpeers::CameraJPEG()});
  peer().Push(400, "Bad Request", R"({"attachment":"is too large","errors":["attachment is too large"],"status":0})");
  Error err = testpeers::SendNow(*s, "Motion", &params);
  EXPECT_EQ(err.text(),
            R"(failed to send notifications to pushover devices: failed to send notification to pushover device "phone", )"
            R"(response status "400 Bad Request")");
  EXPECT_EQ(err.text().find("secret-token"), std::string::npos);
  EXPECT_EQ(PartsOf(Next()).size(), 6u);
}

TEST(PushoverFilesConfig, EveryConfigurationSendsFiles) {
  Service s;
  EXPECT_TRUE(s.SendsFiles(*url::Parse("pushover://:tok@user")));
  EXPECT_FALSE(s.SendsFiles(*url::Parse("pushover://user")));
}

}  // namespace
}  // namespace brimlet::services::pushover::files_test
