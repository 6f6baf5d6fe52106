#include "lib/multipart.hpp"

#include <gtest/gtest.h>

#include "peers/multipart.hpp"

namespace brimlet::http {
namespace {

TEST(Multipart, PartsReadBackWithTheirBytesNamesAndTypes) {
  // Bytes that look like structure: line ends, a delimiter-like line, NULs, high bytes.
  std::string jpeg("\xff\xd8\xff\xe0\0\r\n--\r\n\r\n--brimlet-\xff\xd9", 22);
  Multipart form;
  form.AddField("payload_json", R"({"content":"hi"})", "application/json");
  form.AddField("chat_id", "42");
  form.AddFile("files[0]", "snap shot.jpg", "image/jpeg", jpeg);
  form.AddFile("document", "a\"b\r\nX-Evil: 1.pdf", "", "%PDF");
  const std::string type = form.ContentType();
  const std::string body = std::move(form).Finish();

  auto parts = testpeers::ParseMultipart(type, body);
  ASSERT_TRUE(parts) << body;
  ASSERT_EQ(parts->size(), 4u);
  EXPECT_EQ((*parts)[0].name, "payload_json");
  EXPECT_EQ((*parts)[0].type, "application/json");
  EXPECT_EQ((*parts)[0].data, R"({"content":"hi"})");
  EXPECT_FALSE((*parts)[0].filename);
  EXPECT_EQ((*parts)[1].name, "chat_id");
  EXPECT_EQ((*parts)[1].type, "");
  EXPECT_EQ((*parts)[1].data, "42");
  EXPECT_EQ((*parts)[2].filename, "snap shot.jpg");
  EXPECT_EQ((*parts)[2].type, "image/jpeg");
  EXPECT_EQ((*parts)[2].data, jpeg);
  // A name cannot close its quotes or start a header of its own.
  EXPECT_EQ((*parts)[3].filename, "a%22b%0D%0AX-Evil: 1.pdf");
  EXPECT_EQ((*parts)[3].type, "application/octet-stream");
  EXPECT_EQ((*parts)[3].data, "%PDF");
}

TEST(Multipart, EachBodyHasItsOwnBoundary) {
  EXPECT_NE(Multipart().ContentType(), Multipart().ContentType());
  EXPECT_TRUE(Multipart().ContentType().starts_with("multipart/form-data; boundary="));
}

}  // namespace
}  // namespace brimlet::http
