/*
 * Checks MakeReadable, which turns a raw mail into a title from the decoded Subject and a plain
 * text body, or into an empty result when the input has no headers. The tables cover picking the
 * plain part of an alternative, converting HTML, transfer encodings and charsets, naming
 * attachments with their size, reading broken MIME as text, and keeping deeply nested or very wide
 * structure cheap. With its second argument true it also decodes attachments and inline images
 * into files, and body then holds the text without the attachment lines.
 */
#include "mail/readable.hpp"

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "peers/files.hpp"

namespace brimlet::mail {
namespace {

struct Case {
  const char* name;
  std::string raw;
  std::string title;
  std::string text;
};

// Both parts say the same thing; the expected text is the plain part alone, with its CRLF line end
// dropped.
const std::string kAlternative =
    "From: nas@lan\r\nSubject: Backup done\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n"
    "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nAll 3 jobs finished.\r\n"
    "--b1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>All <b>3</b> jobs finished.</p>\r\n--b1--\r\n";

// Head, style and script vanish, and a whitespace run folds to one space. A link becomes "text
// (url)", a list item "- ", and br a line break; blocks are set apart by blank lines.
const std::string kHTMLOnly =
    "Subject: Alert\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
    "<html><head><title>t</title><style>p{color:red}</style></head><body>"
    "<h1>Disk  almost\nfull</h1><p>Volume <a href=\"https://nas.lan/vol1\">vol1</a> at 91%.</p>"
    "<script>alert(1)</script><ul><li>one</li><li>two</li></ul>Line<br>break</body></html>\r\n";

// The soft break "=\r\n" joins the two lines and keeps the space that starts the next one. Both
// the Q-encoded subject and the body go from Latin-1 to UTF-8.
const std::string kQuotedPrintableLatin1 =
    "Subject: =?ISO-8859-1?Q?Caf=E9_ouvert?=\r\nMIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    "Le caf=E9 est ouvert =E0 8h.=\r\n Bonne journ=E9e\r\n";

const std::string kBase64UTF8 =
    "Subject: =?UTF-8?B?0J/RgNC40LLQtdGCIPCfkYs=?=\r\nMIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "0J/RgNC40LLQtdGCLCDQvNC40YAh\r\n";

// 1600 base64 characters decode to 1600 / 4 × 3 = 1200 bytes, which the text shows as "1.2 kB".
const std::string kAttachment =
    "Subject: Scan\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=zz\r\n\r\n"
    "--zz\r\nContent-Type: text/plain\r\n\r\nYour scan is attached.\r\n"
    "--zz\r\nContent-Type: application/pdf; name=scan.pdf\r\nContent-Disposition: attachment; filename=scan.pdf\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\n" +
    std::string(1600, 'A') + "\r\n--zz--\r\n";

TEST(Readable, Table) {
  const Case cases[] = {
      {"alternative takes the plain part", kAlternative, "Backup done", "All 3 jobs finished."},
      {"html only", kHTMLOnly, "Alert",
       "Disk almost full\n\nVolume vol1 (https://nas.lan/vol1) at 91%.\n\n- one\n- two\n\nLine\nbreak"},
      {"quoted-printable latin-1", kQuotedPrintableLatin1, "Café ouvert", "Le café est ouvert à 8h. Bonne journée"},
      {"base64 utf-8 and encoded subject", kBase64UTF8, "Привет 👋", "Привет, мир!"},
      {"attachment named with its size", kAttachment, "Scan", "Your scan is attached.\nAttachment: scan.pdf (1.2 kB)"},
      {"plain mail without MIME headers", "Subject: cron\r\n\r\nline 1\r\nline 2\r\n", "cron", "line 1\nline 2"},
  };
  // Every case must parse; lines come back joined by LF, with the final line end dropped.
  for (const auto& c : cases) {
    auto r = MakeReadable(c.raw);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->title, c.title) << c.name;
    EXPECT_EQ(r->text, c.text) << c.name;
  }
}

// A line without a header, an empty string and a body under an empty header block each count as no
// message.
TEST(Readable, TextThatIsNotAMessageStaysRaw) {
  for (std::string raw : {std::string("just a line of text"), std::string(""), std::string("\r\n\r\nbody only")}) {
    EXPECT_FALSE(MakeReadable(raw)) << raw;
  }
}

// Each case still yields its text. A missing boundary, or one that never appears, leaves the body
// as text, and an unclosed inner multipart gives its content. Inline text parts join with a blank
// line, an unknown charset keeps its bytes, and a forwarded message adds its body but not its
// subject.
TEST(Readable, BrokenMIMEStillReads) {
  const Case cases[] = {
      {"boundary never appears", "Subject: x\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=nope\r\n\r\n"
       "hello\r\nworld\r\n", "x", "hello\nworld"},
      {"a nested part's boundary never appears",
       "Subject: y\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=zz\r\n\r\n"
       "--zz\r\nContent-Type: text/plain\r\n\r\npart one\r\n"
       "--zz\r\nContent-Type: multipart/alternative; boundary=yy\r\n\r\ninner text\r\n--zz--\r\n",
       "y", "part one\n\ninner text"},
      {"multipart without a boundary", "Subject: z\r\nContent-Type: multipart/mixed\r\n\r\nstill here\r\n", "z",
       "still here"},
      {"a second inline text part", "Subject: w\r\nContent-Type: multipart/mixed; boundary=q\r\n\r\n"
       "--q\r\nContent-Type: text/plain\r\n\r\nfirst\r\n--q\r\nContent-Type: text/plain\r\n\r\nsecond\r\n--q--\r\n",
       "w", "first\n\nsecond"},
      {"unknown charset keeps the bytes", "Subject: v\r\nContent-Type: text/plain; charset=x-no-such\r\n\r\nbytes\r\n",
       "v", "bytes"},
      {"forwarded message inline", "Subject: u\r\nContent-Type: multipart/mixed; boundary=q\r\n\r\n"
       "--q\r\nContent-Type: text/plain\r\n\r\nsee below\r\n--q\r\nContent-Type: message/rfc822\r\n\r\n"
       "Subject: inner\r\n\r\nforwarded words\r\n--q--\r\n",
       "u", "see below\n\nforwarded words"},
  };
  for (const auto& c : cases) {
    auto r = MakeReadable(c.raw);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->title, c.title) << c.name;
    EXPECT_EQ(r->text, c.text) << c.name;
  }
}

// Nesting and part counts past any real mail make the message read as its raw body, at
// once, instead of costing time that grows with depth times size.
TEST(Readable, HostileStructureIsBounded) {
  std::string deep = "Subject: deep\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=0\r\n\r\n";
  // Part i sits under boundary i − 1 and declares boundary i, both in hex. So the final "--61a7"
  // (24999) opens a part of the innermost level.
  for (int i = 1; i < 25000; ++i) deep += fmt::format("--{:x}\r\nContent-Type: multipart/mixed; boundary={:x}\r\n\r\n", i - 1, i);
  deep += "--61a7\r\n\r\nbottom\r\n";
  std::string wide = "Subject: wide\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=0\r\n\r\n";
  // 150,000 empty parts under one boundary, followed by the closing delimiter.
  for (int i = 0; i < 150000; ++i) wide += "--0\r\n\r\n";
  wide += "--0--\r\nend\r\n";
  for (const auto* raw : {&deep, &wide}) {
    const auto started = std::chrono::steady_clock::now();
    auto r = MakeReadable(*raw);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r);
    EXPECT_LT(took, std::chrono::milliseconds(300)) << r->title;
    // Both read as the raw body: it starts with the first delimiter, its CRLF turned to LF, and
    // ends with the last line.
    EXPECT_TRUE(r->text.starts_with("--0\n")) << r->title;
    EXPECT_TRUE(r->text.ends_with(raw == &deep ? "bottom" : "end")) << r->title;
  }
  // A plain text with many lines that look like delimiters is no multipart: it decodes as usual.
  std::string dashes = "Subject: log\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
  // Without a multipart type these lines are plain text, and quoted-printable "=3D" decodes to
  // "=", so each line reads "--=--".
  for (int i = 0; i < 2000; ++i) dashes += "--=3D--\r\n";
  auto r = MakeReadable(dashes);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->text.starts_with("--=--\n--=--\n"));
}

TEST(Readable, HostileHTMLIsBounded) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<div>";
  deep += "x";
  // The 5000 unclosed divs around one x must leave at most 10 bytes of output.
  EXPECT_LE(HTMLToText(deep).size(), 10u);
  // The entities &amp;, &lt; and &gt; decode, and the p element adds nothing around the text.
  EXPECT_EQ(HTMLToText("<p>a &amp; b &lt;c&gt;</p>"), "a & b <c>");
}

}  // namespace
}  // namespace brimlet::mail

namespace brimlet::mail {
namespace {

using testpeers::CameraMail;
using testpeers::kJPEG;
using testpeers::kPDF;
using testpeers::kPNG;
using testpeers::MailBase64;

// A part of a multipart/mixed mail, base64-encoded.
std::string Part(std::string_view headers, std::string_view data) {
  // The delimiter "--m" matches Mixed's boundary. Headers must end in CRLF, because the encoding
  // header is appended right after them.
  return "--m\r\n" + std::string(headers) + "Content-Transfer-Encoding: base64\r\n\r\n" + MailBase64(data);
}
// Puts the parts after a plain "see attached" part and closes the boundary, so each test mail has
// a body besides its file.
std::string Mixed(std::string parts) {
  return "Subject: files\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
         "--m\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n" +
         parts + "--m--\r\n";
}

TEST(ReadableFiles, AttachmentsDecodeWithNamesAndTypes) {
  struct Case {
    const char* what;
    std::string raw;
    std::string name, type, data;
  };
  // Names come from RFC 2231 or RFC 2047 encoding, or become "attachment-1" with the type's
  // extension when absent. A path keeps only its last segment, the type is lower-cased, and a
  // folded header line end turns into one space.
  const Case cases[] = {
      {"camera snapshot", CameraMail(), "snapshot.jpg", "image/jpeg", kJPEG},
      {"scanner PDF, RFC 2231 name", testpeers::ScannerMail(), "Rechnung März.pdf", "application/pdf", kPDF},
      {"RFC 2047 name",
       Mixed(Part("Content-Type: application/pdf\r\nContent-Disposition: attachment; "
                  "filename=\"=?UTF-8?B?w7xiZXJzaWNodC5wZGY=?=\"\r\n",
                  kPDF)),
       "übersicht.pdf", "application/pdf", kPDF},
      {"no name: numbered, extension from the type",
       Mixed(Part("Content-Type: image/png\r\nContent-Disposition: attachment\r\n", kPNG)), "attachment-1.png",
       "image/png", kPNG},
      {"a path is only a label", Mixed(Part("Content-Type: IMAGE/JPEG; name=\"../../etc/cron.d/x.jpg\"\r\n", kJPEG)),
       "x.jpg", "image/jpeg", kJPEG},
      {"a Windows path and a line end", Mixed(Part("Content-Type: text/plain; name=\"C:\\\\tmp\\\\a\r\n b.txt\"\r\n"
                                                   "Content-Disposition: attachment\r\n",
                                                   "log")),
       "a b.txt", "text/plain", "log"},
  };
  for (const auto& c : cases) {
    auto r = MakeReadable(c.raw, true);
    ASSERT_TRUE(r) << c.what;
    ASSERT_EQ(r->files.size(), 1u) << c.what;
    EXPECT_EQ(r->files[0].name, c.name) << c.what;
    EXPECT_EQ(r->files[0].type, c.type) << c.what;
    EXPECT_EQ(r->files[0].bytes(), c.data) << c.what;
    // The body leaves the file out; the text names it as it always has.
    EXPECT_EQ(r->text.find("Attachment: "), r->body.size() + (r->body.empty() ? 0 : 1)) << c.what;
    EXPECT_EQ(r->body.find("Attachment: "), std::string::npos) << c.what;
  }
  // Without asking, nothing is decoded.
  auto plain = MakeReadable(CameraMail());
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->files.empty());
  // The camera mail's file is named with its size in bytes, here 30 B.
  EXPECT_EQ(plain->text, "Motion on camera 2\nAttachment: snapshot.jpg (30 B)");
}

TEST(ReadableFiles, InlineImagesOfAnHTMLMailAreFilesToo) {
  // The HTML part becomes the body, with its img tag adding nothing. The inline image with a
  // Content-ID is still decoded and numbered as attachment-1.png.
  const std::string raw =
      "Subject: Doorbell\r\nMIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=\"r\"\r\n\r\n"
      "--r\r\nContent-Type: text/html\r\n\r\n<p>Someone at the door</p><img src=\"cid:img1\">\r\n"
      "--r\r\nContent-Type: image/png\r\nContent-ID: <img1>\r\nContent-Disposition: inline\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      MailBase64(kPNG) + "--r--\r\n";
  auto r = MakeReadable(raw, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "Someone at the door");
  ASSERT_EQ(r->files.size(), 1u);
  EXPECT_EQ(r->files[0].name, "attachment-1.png");
  EXPECT_EQ(r->files[0].type, "image/png");
  EXPECT_EQ(r->files[0].bytes(), kPNG);
}

}  // namespace
}  // namespace brimlet::mail
