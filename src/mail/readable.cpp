#include "mail/readable.hpp"

#include <gmime/gmime.h>
#include <libxml/HTMLparser.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "dispatch/contract/files.hpp"

namespace brimlet::mail {

namespace {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_mime_init();
    xmlInitParser();
  });
}

// ---- HTML ----

bool OneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

class TextOut {
 public:
  void Text(std::string_view s, bool pre) {
    for (char c : s) {
      if (pre) {
        if (c == '\r') continue;
        if (c == '\n') {
          Newline();
          continue;
        }
        Put(c);
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        space_ = true;
        continue;
      }
      if (space_ && !AtLineStart()) out_.push_back(' ');
      space_ = false;
      out_.push_back(c);
    }
  }
  void Newline() {
    out_.push_back('\n');
    space_ = false;
  }
  // Ends the current line unless it is empty; a paragraph also leaves one blank line.
  void Break(bool paragraph) {
    space_ = false;
    if (!AtLineStart()) out_.push_back('\n');
    if (paragraph && !out_.empty() && !EndsWithBlankLine()) out_.push_back('\n');
  }
  std::size_t size() const { return out_.size(); }
  std::string_view Since(std::size_t at) const { return std::string_view(out_).substr(at); }
  std::string Finish() {
    // Trailing blanks on each line go, and blank lines fold to one.
    std::string clean;
    for (const auto& line : text::Split(out_, "\n")) {
      std::string_view l = line;
      while (!l.empty() && l.back() == ' ') l.remove_suffix(1);
      if (l.empty() && (clean.empty() || clean.ends_with("\n\n"))) continue;
      clean.append(l);
      clean.push_back('\n');
    }
    while (!clean.empty() && clean.back() == '\n') clean.pop_back();
    return clean;
  }

 private:
  void Put(char c) {
    space_ = false;
    out_.push_back(c);
  }
  bool AtLineStart() const { return out_.empty() || out_.back() == '\n'; }
  bool EndsWithBlankLine() const { return out_.size() >= 2 && out_.ends_with("\n\n"); }

  std::string out_;
  bool space_ = false;
};

std::string Attr(xmlNode* node, const char* name) {
  xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (v == nullptr) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

void Walk(xmlNode* node, TextOut& out, bool pre, int depth) {
  // Deep enough for any real mail; a hostile nesting stops here instead of exhausting the stack.
  if (depth > 200) return;
  for (; node != nullptr; node = node->next) {
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
      if (node->content) out.Text(reinterpret_cast<const char*>(node->content), pre);
      continue;
    }
    if (node->type != XML_ELEMENT_NODE) continue;
    const std::string name = text::AsciiLower(reinterpret_cast<const char*>(node->name));
    if (OneOf(name, {"script", "style", "head", "title", "noscript", "template"})) continue;
    if (name == "br") {
      out.Newline();
      continue;
    }
    const bool paragraph = OneOf(name, {"p", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote", "pre", "table", "ul",
                                        "ol", "dl", "hr"});
    const bool line = paragraph || OneOf(name, {"div", "li", "tr", "dt", "dd", "section", "article", "header",
                                                "footer", "nav", "aside", "main", "form", "fieldset", "address",
                                                "figure", "figcaption", "center", "caption"});
    if (line) out.Break(paragraph);
    if (name == "li") out.Text("- ", true);
    if (name == "td" || name == "th") out.Text(" ", false);
    const std::size_t start = out.size();
    Walk(node->children, out, pre || name == "pre", depth + 1);
    if (name == "a") {
      std::string href = text::TrimSpace(Attr(node, "href"));
      std::string shown = text::TrimSpace(out.Since(start));
      if (!href.empty() && href[0] != '#' && href != shown && "mailto:" + shown != href) {
        out.Text(" (" + href + ")", true);
      }
    }
    if (line) out.Break(paragraph);
  }
}

// ---- MIME ----

// GMime's parsing grows with the nesting depth times the size, and with the number of
// parts: a multipart message with more of either is read as its raw body instead.
constexpr std::size_t kMaxMultiparts = 100;
constexpr std::size_t kMaxParts = 1000;
// Deeper than any real mail.
constexpr int kMaxDepth = 100;

struct Collected {
  std::string body;  // the texts of the inline parts, in order, a blank line between two
  std::vector<std::string> attachments;
  bool found = false;  // some text was found, even an empty one
  bool withFiles = false;
  types::Files files;  // with withFiles: one per attachment line, in the same order
};

std::string NormaliseLineEnds(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Line ends as LF, valid UTF-8, no blank lines or spaces at the end.
std::string CleanText(std::string_view s) {
  std::string out = text::ToValidUTF8(NormaliseLineEnds(s));
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void AddText(Collected& c, std::string_view text) {
  c.found = true;
  std::string clean = CleanText(text);
  if (clean.empty()) return;
  if (!c.body.empty()) c.body += "\n\n";
  c.body += clean;
}

// What was written to a memory stream.
std::string Bytes(GMimeStream* sink) {
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink));
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len) : std::string();
}

// The decoded content of a part.
std::string Content(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return {};
  GPtr<GMimeStream> sink(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, sink.get());
  return Bytes(sink.get());
}

std::string PartText(GMimeTextPart* part) {
  std::unique_ptr<char, GFree> text(g_mime_text_part_get_text(part));
  // A charset that does not convert still leaves the bytes to read.
  return text ? std::string(text.get()) : Content(GMIME_PART(part));
}

std::uint64_t DecodedSize(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return 0;
  GPtr<GMimeStream> sink(g_mime_stream_null_new());
  g_mime_data_wrapper_write_to_stream(content, sink.get());
  return static_cast<std::uint64_t>(GMIME_STREAM_NULL(sink.get())->written);
}

std::uint64_t WrittenSize(GMimeObject* object) {
  GPtr<GMimeStream> sink(g_mime_stream_null_new());
  g_mime_object_write_to_stream(object, nullptr, sink.get());
  return static_cast<std::uint64_t>(GMIME_STREAM_NULL(sink.get())->written);
}

bool Attached(GMimeObject* object) {
  if (const char* d = g_mime_object_get_disposition(object); d && text::EqualFold(d, "attachment")) return true;
  const char* filename = GMIME_IS_PART(object) ? g_mime_part_get_filename(GMIME_PART(object)) : nullptr;
  return filename && *filename;
}

// What a type's files usually end in, for a file that came without a name.
std::string_view ExtensionOf(std::string_view type) {
  static constexpr std::pair<std::string_view, std::string_view> known[] = {
      {"image/jpeg", "jpg"}, {"image/png", "png"},  {"image/gif", "gif"},       {"image/webp", "webp"},
      {"image/bmp", "bmp"},  {"image/tiff", "tif"}, {"application/pdf", "pdf"}, {"text/plain", "txt"},
      {"text/html", "html"}, {"text/csv", "csv"},   {"message/rfc822", "eml"},  {"application/zip", "zip"},
      {"video/mp4", "mp4"},  {"audio/mpeg", "mp3"}, {"application/json", "json"}};
  for (auto [t, ext] : known)
    if (t == type) return ext;
  return "bin";
}

// A sender's file name as a label: valid UTF-8, no control characters, and no directories
// (the last component only), so that no service or reader takes it as a path.
std::string LabelOf(std::string_view name) {
  std::string clean;
  for (char ch : text::ToValidUTF8(name)) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) continue;
    clean.push_back(ch);
  }
  if (auto slash = clean.find_last_of("/\\"); slash != std::string::npos) clean.erase(0, slash + 1);
  clean = text::TrimSpace(clean);
  if (clean == "." || clean == "..") clean.clear();
  return clean;
}

std::string TypeOf(GMimeObject* object) {
  GMimeContentType* ct = g_mime_object_get_content_type(object);
  if (ct == nullptr) return "application/octet-stream";
  std::unique_ptr<char, GFree> mime(g_mime_content_type_get_mime_type(ct));
  return mime ? text::AsciiLower(mime.get()) : std::string("application/octet-stream");
}

std::string Written(GMimeObject* object) {
  GPtr<GMimeStream> sink(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(object, nullptr, sink.get());
  return Bytes(sink.get());
}

void AddAttachment(Collected& c, GMimeObject* object, std::uint64_t size) {
  const char* filename = GMIME_IS_PART(object) ? g_mime_part_get_filename(GMIME_PART(object)) : nullptr;
  std::string name = filename && *filename ? text::ToValidUTF8(filename) : std::string("unnamed");
  c.attachments.push_back(types::AttachmentLine(name, size));
  if (!c.withFiles) return;
  types::File file;
  file.type = GMIME_IS_MESSAGE_PART(object) ? "message/rfc822" : TypeOf(object);
  file.name = filename ? LabelOf(filename) : std::string();
  if (file.name.empty()) file.name = fmt::format("attachment-{}.{}", c.files.size() + 1, ExtensionOf(file.type));
  if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    file.data = std::make_shared<const std::string>(inner ? Written(GMIME_OBJECT(inner)) : std::string());
  } else {
    file.data = std::make_shared<const std::string>(Content(GMIME_PART(object)));
  }
  c.files.push_back(std::move(file));
}

bool IsType(GMimeObject* object, const char* type, const char* subtype) {
  GMimeContentType* ct = g_mime_object_get_content_type(object);
  return ct && g_mime_content_type_is_type(ct, type, subtype);
}

void Collect(GMimeObject* object, Collected& c, int depth) {
  if (object == nullptr || depth > kMaxDepth) return;
  if (GMIME_IS_MULTIPART(object)) {
    auto* multipart = GMIME_MULTIPART(object);
    const int count = g_mime_multipart_get_count(multipart);
    if (count == 0) {
      // The boundary never came: the text is all in the prologue (and epilogue).
      for (const char* t : {g_mime_multipart_get_prologue(multipart), g_mime_multipart_get_epilogue(multipart)}) {
        if (t) AddText(c, t);
      }
      return;
    }
    if (IsType(object, "multipart", "alternative")) {
      // The same content several ways: the plain one, else the last (the richest).
      GMimeObject* chosen = g_mime_multipart_get_part(multipart, count - 1);
      for (int i = 0; i < count; ++i) {
        GMimeObject* part = g_mime_multipart_get_part(multipart, i);
        if (IsType(part, "text", "plain") && !Attached(part)) {
          chosen = part;
          break;
        }
      }
      Collect(chosen, c, depth + 1);
      return;
    }
    for (int i = 0; i < count; ++i) Collect(g_mime_multipart_get_part(multipart, i), c, depth + 1);
    return;
  }
  if (GMIME_IS_MESSAGE_PART(object)) {
    if (Attached(object)) {
      AddAttachment(c, object, WrittenSize(object));
      return;
    }
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (inner) Collect(g_mime_message_get_mime_part(inner), c, depth + 1);
    return;
  }
  if (!GMIME_IS_PART(object)) return;
  auto* part = GMIME_PART(object);
  if (!Attached(object) && GMIME_IS_TEXT_PART(object)) {
    std::string text = PartText(GMIME_TEXT_PART(object));
    AddText(c, IsType(object, "text", "html") ? HTMLToText(text) : text);
    return;
  }
  AddAttachment(c, object, DecodedSize(part));
}

// Where the body starts: after the first empty line, or at the end when there is none.
std::size_t BodyStart(std::string_view raw) {
  std::size_t line = 0;
  while (line < raw.size()) {
    std::size_t end = raw.find('\n', line);
    if (end == std::string_view::npos) return raw.size();
    std::string_view l = raw.substr(line, end - line);
    if (l.empty() || l == "\r") return end + 1;
    line = end + 1;
  }
  return raw.size();
}

// Whether the body is small enough in structure to parse: few multiparts (each needs a
// boundary) and few parts (each starts on a line beginning with "--").
bool FewParts(std::string_view raw) {
  constexpr std::string_view kBoundary = "boundary";
  auto boundaryAt = [&](std::size_t i) {
    if (raw.size() - i < kBoundary.size()) return false;
    for (std::size_t k = 0; k < kBoundary.size(); ++k) {
      if ((raw[i + k] | 0x20) != kBoundary[k]) return false;
    }
    return true;
  };
  std::size_t boundaries = 0, delimiters = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (boundaryAt(i) && ++boundaries > kMaxMultiparts) return false;
    if (raw[i] == '-' && (i == 0 || raw[i - 1] == '\n') && i + 1 < raw.size() && raw[i + 1] == '-' &&
        ++delimiters > kMaxParts) {
      return false;
    }
  }
  return true;
}

GPtr<GMimeMessage> Parse(std::string_view raw) {
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  return GPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

}  // namespace

MailFacts ReadMailFacts(std::string_view raw) {
  InitOnce();
  MailFacts facts;
  GPtr<GMimeMessage> message = Parse(raw.substr(0, BodyStart(raw)));
  if (!message) return facts;
  if (const char* subject = g_mime_message_get_subject(message.get())) {
    facts.subject = text::TrimSpace(text::ToValidUTF8(subject));
  }
  auto header = [&](const char* name) {
    const char* v = g_mime_object_get_header(GMIME_OBJECT(message.get()), name);
    return std::string_view(v ? v : "");
  };
  facts.priority = PriorityOf(header("X-Priority"), header("Importance"), header("Priority"));
  return facts;
}

std::string HTMLToText(std::string_view html) {
  if (html.empty()) return {};
  InitOnce();
  const int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                      HTML_PARSE_NOBLANKS | HTML_PARSE_COMPACT;
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8", options), xmlFreeDoc);
  if (!doc) return {};
  TextOut out;
  Walk(xmlDocGetRootElement(doc.get()), out, false, 0);
  return out.Finish();
}

std::optional<Readable> MakeReadable(std::string_view raw, bool withFiles) {
  InitOnce();
  const std::size_t bodyStart = BodyStart(raw);
  // The header block alone says whether the body can nest at all.
  GPtr<GMimeMessage> message = Parse(raw.substr(0, bodyStart));
  if (!message) return std::nullopt;
  GMimeObject* top = g_mime_message_get_mime_part(message.get());
  const bool nests = GMIME_IS_MULTIPART(top) || GMIME_IS_MESSAGE_PART(top);
  const bool whole = !nests || FewParts(raw.substr(bodyStart));
  if (whole) {
    message = Parse(raw);
    if (!message) return std::nullopt;
  }
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message.get()));
  // Text without a header block is not a message; it goes out as it came.
  if (headers == nullptr || g_mime_header_list_get_count(headers) == 0) return std::nullopt;
  if (g_mime_message_get_mime_part(message.get()) == nullptr) return std::nullopt;

  Readable out;
  if (const char* subject = g_mime_message_get_subject(message.get())) {
    out.title = text::TrimSpace(text::ToValidUTF8(subject));
  }
  auto addresses = [&](GMimeAddressType type) {
    InternetAddressList* list = g_mime_message_get_addresses(message.get(), type);
    if (list == nullptr || internet_address_list_length(list) == 0) return std::string();
    std::unique_ptr<char, GFree> s(internet_address_list_to_string(list, nullptr, FALSE));
    return s ? text::ToValidUTF8(s.get()) : std::string();
  };
  out.from = addresses(GMIME_ADDRESS_TYPE_FROM);
  out.to = addresses(GMIME_ADDRESS_TYPE_TO);
  if (const char* date = g_mime_object_get_header(GMIME_OBJECT(message.get()), "Date")) {
    out.date = text::TrimSpace(text::ToValidUTF8(date));
  }
  Collected c;
  c.withFiles = withFiles;
  if (whole) Collect(g_mime_message_get_mime_part(message.get()), c, 0);
  // Nothing readable found (or too many parts to look): the body as it came.
  if (!c.found && c.attachments.empty()) c.body = CleanText(raw.substr(bodyStart));
  out.text = types::WithLines(c.body, c.attachments);
  if (withFiles) {
    out.body = std::move(c.body);
    out.files = std::move(c.files);
  }
  return out;
}

}  // namespace brimlet::mail
