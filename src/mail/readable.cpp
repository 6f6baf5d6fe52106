#include "mail/readable.hpp"

#include <gmime/gmime.h>
#include <libxml/HTMLparser.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"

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

struct Collected {
  std::string plain;
  std::string html;
  bool havePlain = false, haveHTML = false;
  std::vector<std::string> attachments;
};

std::string PartText(GMimeTextPart* part) {
  std::unique_ptr<char, GFree> text(g_mime_text_part_get_text(part));
  return text ? text::ToValidUTF8(text.get()) : std::string();
}

std::uint64_t DecodedSize(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return 0;
  GPtr<GMimeStream> sink(g_mime_stream_null_new());
  g_mime_data_wrapper_write_to_stream(content, sink.get());
  return static_cast<std::uint64_t>(GMIME_STREAM_NULL(sink.get())->written);
}

void Visit(GMimeObject* parent, GMimeObject* object, gpointer data) {
  auto& c = *static_cast<Collected*>(data);
  if (!GMIME_IS_PART(object)) return;
  auto* part = GMIME_PART(object);
  GMimeContentType* type = g_mime_object_get_content_type(object);
  const char* filename = g_mime_part_get_filename(part);
  const bool attached = g_mime_part_is_attachment(part) || (filename && *filename);
  if (!attached && GMIME_IS_TEXT_PART(object)) {
    if (!c.havePlain && g_mime_content_type_is_type(type, "text", "plain")) {
      c.plain = PartText(GMIME_TEXT_PART(object));
      c.havePlain = true;
      return;
    }
    if (!c.haveHTML && g_mime_content_type_is_type(type, "text", "html")) {
      c.html = PartText(GMIME_TEXT_PART(object));
      c.haveHTML = true;
      return;
    }
    // Other inline text (a second plain part, say) is not an attachment either.
    if (g_mime_content_type_is_type(type, "text", "*")) return;
  }
  std::string name = filename && *filename ? text::ToValidUTF8(filename) : std::string("unnamed");
  c.attachments.push_back(fmt::format("Attachment: {} ({})", name, HumanSize(DecodedSize(part))));
}

std::string NormaliseLineEnds(std::string s) {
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

}  // namespace

std::string HumanSize(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  static constexpr const char* units[] = {"kB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1000.0;
  int u = 0;
  while (v >= 999.95 && u < 3) {
    v /= 1000.0;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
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

std::optional<Readable> MakeReadable(std::string_view raw) {
  InitOnce();
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return std::nullopt;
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
  g_mime_message_foreach(message.get(), Visit, &c);
  std::string body = c.havePlain ? NormaliseLineEnds(std::move(c.plain)) : c.haveHTML ? HTMLToText(c.html) : "";
  while (!body.empty() && (body.back() == '\n' || body.back() == ' ')) body.pop_back();
  out.text = std::move(body);
  for (const auto& line : c.attachments) {
    if (!out.text.empty()) out.text += "\n";
    out.text += line;
  }
  return out;
}

}  // namespace brimlet::mail
