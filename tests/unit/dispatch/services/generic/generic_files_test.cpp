// Files in the JSON form of the generic webhook, against a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/base64.hpp"
#include "dispatch/send.hpp"
#include "lib/json.hpp"
#include "peers/files.hpp"
#include "peers/service_peer.hpp"

namespace brimlet {
namespace {

using Server = testpeers::ServicePeer;

TEST(GenericFiles, JSONFormCarriesEachFileInBase64) {
  Server srv;
  types::Params params{{"title", "Motion"}};
  params.files = {testpeers::CameraJPEG(), testpeers::ScannerPDF()};
  const std::string url = "generic://" + srv.HostPort() + "/hook?disabletls=yes&template=json&$attachments=x";
  ASSERT_TRUE(async::RunSync(Send(url, "Motion on camera 2", params)).ok());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = json::Parse(reqs[0].body);
  ASSERT_TRUE(body) << reqs[0].body;
  EXPECT_EQ(body->Find("message")->as_string(), "Motion on camera 2");
  EXPECT_EQ(body->Find("title")->as_string(), "Motion");
  const auto& files = body->Find("attachments")->as_array();
  ASSERT_EQ(files.size(), 2u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].Find("filename")->as_string(), params.files[i].name);
    EXPECT_EQ(files[i].Find("mimetype")->as_string(), params.files[i].type);
    EXPECT_EQ(base64::Decode(files[i].Find("base64")->as_string()).value_or(""), params.files[i].bytes());
  }
  // The files take the key from an extra member of the same name; without files it stays.
  EXPECT_EQ(reqs[0].body.find("\"attachments\":\"x\""), std::string::npos);
  ASSERT_TRUE(async::RunSync(Send(url, "m")).ok());
  EXPECT_EQ(srv.Requests().back().body, R"({"attachments":"x","message":"m"})");
}

TEST(GenericFiles, ARefusedUploadFailsTheSend) {
  Server srv;
  srv.Push(413, "Payload Too Large");
  types::Params params;
  params.files = {testpeers::ScannerPDF()};
  Error err = async::RunSync(
      Send("generic://user:s3cret@" + srv.HostPort() + "/hook?disabletls=yes&template=json", "", params));
  EXPECT_EQ(err.text(),
            "an error occurred while sending notification to generic webhook: "
            "server returned response status code 413 Payload Too Large");
}

}  // namespace
}  // namespace brimlet
