/*
 * Turns one accepted message into deliveries and cuts their text into chunks. Plan picks each
 * distinct route target across the recipients, plus the notification URL when there are no routes
 * or a recipient matched none. It builds each delivery's text and title from MakeReadable and the
 * route templates; PlanAsync runs that decoding on worker threads. Prepare and Outgoing decide
 * whether the title goes as a parameter or as the first line, and send files with chunk 0 only.
 * Chunks may shorten the string it is given, and its views point into that string, so the string
 * must outlive them unchanged.
 */
#include "mail/delivery.hpp"

#include <map>

#include <fmt/format.h>

#include "base/async.hpp"
#include "base/duration.hpp"
#include "mail/readable.hpp"

namespace brimlet::mail {

namespace {

std::string Bracketless(std::string_view a) {
  if (a.size() >= 2 && a.front() == '<' && a.back() == '>') a = a.substr(1, a.size() - 2);
  return std::string(a);
}

// at, moved back by at most 5 bytes to the start of a UTF-8 character.
std::size_t CharStart(std::string_view text, std::size_t at) {
  // Steps back over UTF-8 continuation bytes (10xxxxxx); a character has at most three of them, so
  // five steps is enough. at must be below text.size().
  const std::size_t least = at > 5 ? at - 5 : 0;
  while (at > least && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// The length of the first chunk of text when a chunk may hold limit bytes.
std::size_t ReadableCut(std::string_view text, std::size_t limit) {
  // The chunk ends just after the last line end in the window, else just after its last space; at
  // > first keeps at least one non-blank byte before that break.
  if (text.size() <= limit) return text.size();
  const std::string_view window = text.substr(0, limit);
  // A chunk of blanks alone would say nothing.
  const std::size_t first = window.find_first_not_of(" \n");
  if (first != std::string_view::npos) {
    for (char end : {'\n', ' '}) {
      const std::size_t at = window.rfind(end);
      if (at != std::string_view::npos && at > first) return at + 1;
    }
  }
  // With no usable break, the window is cut at a character start, e.g. 4000 falls back to 3999
  // when byte 4000 is the second byte of a character.
  return CharStart(text, limit);
}

std::string LeftOutNote(std::size_t bytes) { return fmt::format("[… {} more bytes not sent]", bytes); }

}  // namespace

bool Routable(const Options& options, std::string_view from, std::string_view recipient) {
  // Without routes, or with a notification URL to fall back on, every recipient has somewhere to
  // go. Otherwise Select runs without mail facts.
  if (!options.routes || !options.defaultURL.empty()) return true;
  return !options.routes->Select({.from = from, .recipient = recipient}).empty();
}

Error ForwardTimedOut(std::chrono::nanoseconds limit) {
  return Error::New("forwarding timed out after " + FormatDuration(limit));
}

std::string TitleAsFirstLine(std::string_view title, std::string_view text) {
  if (title.empty()) return std::string(text);
  std::string out(title);
  out += "\n\n";
  out += text;
  return out;
}

Outgoing Prepare(std::string text, const std::optional<std::string>& title, types::Takes takes,
                 types::Files files, std::optional<types::Priority> priority) {
  Outgoing out;
  out.params.files = std::move(files);
  out.params.priority = priority;
  // The checks run in order: no title, then no text, then a target that takes a title, then the
  // title folded into the text.
  if (!title || title->empty()) {
    out.text = std::move(text);
  } else if (text.empty()) {
    out.text = *title;  // a mail of only a subject still says something
  } else if (takes.title) {
    out.text = std::move(text);
    out.params.SetTitle(*title);
  } else {
    out.text = TitleAsFirstLine(*title, text);
  }
  return out;
}

std::vector<std::string_view> Outgoing::Cut(std::int64_t maxChunks) {
  auto chunks = Chunks(text, maxChunks);
  // An empty text still yields one empty chunk when there are files, so the files are sent.
  if (chunks.empty() && !params.files.empty()) chunks.emplace_back();
  return chunks;
}

types::Params Outgoing::ParamsOf(std::size_t i) const {
  types::Params p = params;
  // Only chunk 0 carries the files, so they are sent once.
  if (i > 0) p.files.clear();
  return p;
}

std::vector<Delivery> Plan(const Options& options, std::string_view from, const std::vector<std::string>& rcpt,
                           std::string_view raw, std::vector<std::string>* dropped) {
  // Each distinct target once, in the order recipients first selected it.
  struct Chosen {
    const Route* route;
    const RouteTarget* target;
    std::optional<types::Priority> priority;
  };
  std::vector<Chosen> targets;
  // With routes, this becomes true only when a recipient matches no route and a notification URL
  // exists.
  bool toDefault = options.routes == nullptr;
  std::optional<MailFacts> mail;
  // Headers are parsed only when some route needs the subject or priority.
  if (options.routes && options.routes->ReadsHeaders()) mail = ReadMailFacts(raw);
  if (options.routes) {
    for (const auto& r : rcpt) {
      const auto chosen = options.routes->Select({.from = from, .recipient = r, .mail = mail ? &*mail : nullptr});
      if (chosen.empty()) {
        if (!options.defaultURL.empty()) toDefault = true;
        else if (dropped) dropped->push_back(r);
        continue;
      }
      for (const Route* route : chosen) {
        for (const RouteTarget& t : route->targets) {
          bool seen = false;
          // Targets are deduplicated by URL. The first route to pick a URL keeps it, with that
          // route's templates and priority.
          for (const Chosen& c : targets) seen = seen || c.target->url == t.url;
          // When headers were not read, Passes is asked about Normal priority.
          if (!seen) targets.push_back({route, &t, route->Passes(mail ? mail->priority : types::Priority::Normal)});
        }
      }
    }
  }

  bool templated = false;
  for (const Chosen& c : targets) templated = templated || c.route->title || c.route->body;
  // Files are decoded only for a target that sends them.
  const bool attachments = options.mime && options.attachments;
  bool files = false;
  for (const Chosen& c : targets) files = files || c.target->takes.files;
  // Attachments are decoded only when mime and attachments are both on and some chosen target, or
  // the default target, takes files.
  files = attachments && (files || options.defaultTakes.files);
  std::optional<Readable> readable;
  // readable stays empty for text without a header block. make then falls back to the raw message.
  if (options.mime || templated) readable = MakeReadable(raw, files);

  auto make = [&](std::string url, const Route* route, const RouteTarget* target, types::Takes takes) {
    // Without mime, maxChunks is 0, so Chunks cuts the text byte-exactly.
    Delivery d{std::move(url), {}, std::nullopt, route, options.mime ? options.maxChunks : 0, takes, {}, target};
    const bool withFiles = files && takes.files && readable;
    if (withFiles) d.files = readable->files;
    if (options.mime && readable) {
      // A target that gets the files gets the body without attachment lines; any other target gets
      // the text that names them.
      d.text = withFiles ? readable->body : readable->text;
      if (!readable->title.empty()) d.title = readable->title;
    } else {
      d.text = std::string(raw);
    }
    if (route && (route->title || route->body)) {
      std::map<std::string, std::string> fields = {
          {"subject", readable ? readable->title : std::string()},
          {"from", readable && !readable->from.empty() ? readable->from : Bracketless(from)},
          {"to", readable && !readable->to.empty() ? readable->to : std::string()},
          {"body", readable ? (withFiles ? readable->body : readable->text) : std::string(raw)},
          {"date", readable ? readable->date : std::string()},
      };
      // The To field falls back to the recipients. For example, {"<a@x>", "b@y"} gives "a@x, b@y".
      if (fields["to"].empty()) {
        for (const auto& r : rcpt) fields["to"] += (fields["to"].empty() ? "" : ", ") + Bracketless(r);
      }
      // The templates parsed at start and only read keys, so rendering cannot fail here.
      if (route->title) d.title = route->title->Execute(fields).value_or(std::string());
      // A body template that fails to render leaves the text already chosen.
      if (route->body) d.text = route->body->Execute(fields).value_or(d.text);
    }
    return d;
  };

  std::vector<Delivery> out;
  for (const Chosen& c : targets) {
    out.push_back(make(c.target->url, c.route, c.target, c.target->takes));
    out.back().priority = c.priority;
  }
  if (toDefault && !options.defaultURL.empty()) {
    bool seen = false;
    for (const auto& d : out) seen = seen || d.url == options.defaultURL;
    // The notification URL is added once, and not at all when a route target already has the same
    // URL.
    if (!seen) out.push_back(make(std::string(options.defaultURL), nullptr, nullptr, options.defaultTakes));
  }
  return out;
}

asio::awaitable<std::vector<Delivery>> PlanAsync(const Options& options, std::string_view from,
                                                 const std::vector<std::string>& rcpt, std::string_view raw,
                                                 std::vector<std::string>* dropped) {
  // Without decoding, the plan is a copy of the message: no reason to leave the loop.
  if (!options.mime && !options.routes) co_return Plan(options, from, rcpt, raw, dropped);
  co_return co_await async::OffLoop([&] { return Plan(options, from, rcpt, raw, dropped); });
}

std::vector<std::string_view> splitStringIntoChunks(std::string_view text) {
  std::vector<std::string_view> chunks;
  // 9000 ASCII bytes give chunks of 4000, 4000 and 1000.
  while (text.size() > kChunkBytes) {
    const std::size_t cut = CharStart(text, kChunkBytes);
    chunks.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  if (!text.empty()) chunks.push_back(text);
  return chunks;
}

std::vector<std::string_view> CutReadable(std::string& text, std::int64_t maxChunks) {
  // A negative maxChunks counts as 1 here; a maxChunks of 0 never reaches this function through
  // Chunks.
  const std::size_t most = maxChunks > 0 ? static_cast<std::size_t>(maxChunks) : 1;
  std::vector<std::size_t> ends;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::string_view rest = std::string_view(text).substr(at);
    // Normal cutting goes on while chunks remain allowed or the rest fits in one chunk.
    if (ends.size() + 1 < most || rest.size() <= kChunkBytes) {
      at += ReadableCut(rest, kChunkBytes);
      ends.push_back(at);
      continue;
    }
    // The last chunk allowed: what fits beside the note on its own line, then the note.
    const std::size_t left = rest.size();
    // The room is sized by the note for all of left. The final note counts left - cut, which has
    // no more digits, so it fits; the - 1 leaves room for the newline before the note.
    const std::size_t cut = ReadableCut(rest, kChunkBytes - 1 - LeftOutNote(left).size());
    text.resize(at + cut);
    if (!text.ends_with('\n')) text += '\n';
    text += LeftOutNote(left - cut);
    ends.push_back(text.size());
    break;
  }
  std::vector<std::string_view> chunks;
  std::size_t start = 0;
  // The views are made only after text has stopped changing, because resize and += may move its
  // buffer.
  for (std::size_t end : ends) {
    chunks.push_back(std::string_view(text).substr(start, end - start));
    start = end;
  }
  return chunks;
}

std::vector<std::string_view> Chunks(std::string& text, std::int64_t maxChunks) {
  return maxChunks == 0 ? splitStringIntoChunks(text) : CutReadable(text, maxChunks);
}

}  // namespace brimlet::mail
