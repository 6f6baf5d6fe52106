// Files go out as attachments of a multipart/mixed mail; read back with a MIME parser.

#include <gtest/gtest.h>

#include <regex>

#include "base/async.hpp"
#include "dispatch/services/smtp/smtp.hpp"
#include "mail/readable.hpp"
#include "peers/files.hpp"
#include "peers/smtp_peers.hpp"
#include "peers/test_ca.hpp"

namespace brimlet::services::smtp {
namespace {

using J = nlohmann::json;
using testpeers::NodePeer;

std::string Wire(NodePeer& peer) {
  auto v = peer.WaitFor("message");
  EXPECT_EQ(v.size(), 1u);
  return v.empty() ? std::string() : testpeers::FromHex(v[0].value("hex", ""));
}

Error SendWith(int port, std::string_view query, std::string_view message, types::Files files) {
  Service s;
  auto u = url::Parse("smtp://127.0.0.1:" + std::to_string(port) + "/?" + std::string(query));
  if (!u) return u.error();
  if (Error err = async::RunSync(s.Initialize(*u, nullptr)); !err.ok()) return err;
  types::Params params;
  params.files = std::move(files);
  return async::RunSync(s.Send(message, &params));
}

TEST(SMTPFiles, AttachedToAMixedMailWithNamesTypesAndBytes) {
  struct Case {
    const char* what;
    std::string query;
    std::string text;  // what a reader finds as the text
  };
  const Case cases[] = {
      {"plain", "from=cam@lan&to=me@lan&subject=Motion&starttls=no", "Motion on camera 2"},
      {"HTML alternative inside", "from=cam@lan&to=me@lan&subject=Motion&starttls=no&usehtml=yes",
       "Motion on camera 2"},
  };
  for (const auto& c : cases) {
    NodePeer peer(J::object());
    types::Files files = {testpeers::CameraJPEG(), testpeers::ScannerPDF(),
                          testpeers::FileOf("Zähler \"neu\".csv", "text/csv", "a,b\r\n1,2\r\n")};
    Error err = SendWith(peer.port(), c.query, "Motion on camera 2", files);
    ASSERT_TRUE(err.ok()) << c.what << ": " << err.text();
    const std::string wire = Wire(peer);
    EXPECT_TRUE(std::regex_search(wire, std::regex("\r\nContent-Type: multipart/mixed; boundary=[0-9a-f]+\r\n")))
        << c.what;
    auto read = mail::MakeReadable(wire, true);
    ASSERT_TRUE(read) << c.what;
    EXPECT_EQ(read->title, "Motion") << c.what;
    EXPECT_EQ(read->body, c.text) << c.what;
    ASSERT_EQ(read->files.size(), 3u) << c.what << "\n" << wire;
    for (std::size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(read->files[i].name, files[i].name) << c.what;
      EXPECT_EQ(read->files[i].type, files[i].type) << c.what;
      EXPECT_TRUE(read->files[i].bytes() == files[i].bytes()) << c.what << " " << files[i].name;
    }
  }
}

TEST(SMTPFiles, WithoutFilesTheMailIsAsBefore) {
  NodePeer peer(J::object());
  ASSERT_TRUE(SendWith(peer.port(), "from=a@b&to=c@d&starttls=no", "hello", {}).ok());
  const std::string wire = Wire(peer);
  EXPECT_NE(wire.find("\r\nContent-Type: text/plain; charset=\"UTF-8\"\r\n\r\nhello"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("multipart"), std::string::npos);
}

}  // namespace
}  // namespace brimlet::services::smtp
