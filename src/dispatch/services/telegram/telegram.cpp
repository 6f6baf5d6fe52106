/*
 * Sends to the Telegram Bot API with the token and chats read from the telegram URL. Send copies
 * the configuration with params applied, adds file names to the text, then for each configured
 * chat sends the texts as messages and each file as a photo or document, putting a short enough
 * text on the first file as its caption. Client builds endpoint addresses from the token and turns
 * a refusal in the reply into an error with its description.
 */
#include "dispatch/services/telegram/telegram.hpp"

#include <re2/re2.h>

#include <charconv>

#include "base/immortal.hpp"
#include "base/text.hpp"
#include "lib/multipart.hpp"

namespace brimlet::services::telegram {

const types::EnumFormatter& parseModeVals::Enum() const {
  static const format::EnumFormatter formatter =
      format::CreateEnumFormatter({"None", "Markdown", "HTML", "MarkdownV2"});
  return formatter;
}

// Prints the mode's name by its integer value through the formatter that Enum holds.
std::string String(parseMode mode) { return ParseModes.Enum().Print(static_cast<std::int64_t>(mode)); }

types::EnumMap Config::Enums() const { return {{"ParseMode", &ParseModes.Enum()}}; }

bool IsTokenValid(std::string_view token) {
  static const Immortal<re2::RE2> tokenPattern("^[0-9]+:[a-zA-Z0-9_-]+$");
  // Anchored: digits, one colon, then letters, digits, underscores or dashes, as in "123:abc".
  return re2::RE2::PartialMatch(token, tokenPattern.get());
}

Error Config::SetURL(const url::URL& u) {
  // With no userinfo the token is ":", which fails the pattern.
  std::string token = u.user ? u.user->username + ":" + u.user->password : ":";
  if (!IsTokenValid(token)) return Error::New("invalid telegram token");
  // Chats come from the query, so they are checked only after it is applied; the token is kept
  // only when both steps pass.
  if (Error err = format::ApplyQuery(*this, u.Query()); !err.ok()) return err;
  if (Chats.empty()) return Error::New("no channels defined in config URL");
  Token = std::move(token);
  return {};
}

url::URL Config::GetURL() const {
  url::URL u;
  u.scheme = "telegram";
  u.host = "telegram";
  auto colon = Token.find(':');
  // The token splits at its first colon back into user and password, the reverse of SetURL.
  u.user = colon == std::string::npos ? url::Userinfo::User(Token)
                                      : url::Userinfo::UserPassword(Token.substr(0, colon), Token.substr(colon + 1));
  u.raw_query = format::QueryOf(*this);
  u.force_query = true;
  return u;
}

namespace {

// A whole decimal integer with an optional sign.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  // One leading plus is dropped; from_chars takes a minus itself. "+42" gives 42, while "4x", "+"
  // and "" give nothing.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

SendMessagePayload createSendMessagePayload(std::string_view message, std::string_view chat, const Config& config) {
  SendMessagePayload payload;
  auto colon = chat.find(':');
  payload.ID = std::string(chat.substr(0, colon));
  // "-100123:7" gives chat -100123 in thread 7; without a colon the whole value is the chat, and a
  // thread that is not a number stays unset.
  if (colon != std::string_view::npos) payload.MessageThreadID = parseDecimal(chat.substr(colon + 1));
  payload.DisableNotification = !config.Notification;
  payload.DisablePreview = !config.Preview;

  std::string text(message);
  parseMode mode = config.ParseMode;
  // A title needs HTML to be bold, so plain mode switches to HTML and escapes the message. In an
  // HTML configuration the message goes as written and only the title is escaped; the Markdown
  // modes add no title.
  if (mode == parseMode::None && !config.Title.empty()) {
    mode = parseMode::HTML;
    text = text::HTMLEscape(text);
  }
  if (mode != parseMode::None) payload.ParseMode = String(mode);
  if (mode == parseMode::HTML) text = "<b>" + text::HTMLEscape(config.Title) + "</b>\n" + text;
  payload.Text = std::move(text);
  return payload;
}

FileMethod MethodFor(const types::File& file) {
  std::string type = text::AsciiLower(file.type);
  // "Image/PNG; charset=x" becomes "image/png": case, parameters and spaces are dropped before
  // comparing.
  type = text::TrimSpace(type.substr(0, type.find(';')));
  const bool photo = type == "image/jpeg" || type == "image/png" || type == "image/gif" || type == "image/webp";
  if (photo && file.size() <= maxPhotoBytes) return {"sendPhoto", "photo"};
  return {"sendDocument", "document"};
}

std::size_t UTF16Length(std::string_view text) {
  std::size_t n = 0;
  // Code points above 0xFFFF take a surrogate pair, so an emoji counts 2.
  for (char32_t r : text::Runes(text)) n += r > 0xFFFF ? 2 : 1;
  return n;
}

std::string Chat::Name() const {
  if (Type == "private" || (Type == "channel" && !Username.empty())) return "@" + Username;
  return Title;
}

std::optional<Error> GetErrorResponse(std::string_view body) {
  auto v = json::Parse(body);
  // Nothing when the body is not JSON or does not decode as a refusal; a refusal with an empty
  // description still gives an error.
  if (!v) return std::nullopt;
  errorResponse reply;
  if (!json::Decode(*v, reply).ok()) return std::nullopt;
  return Error::New(reply.Description);
}

namespace {

// The reply as a messageResponse, keeping the document for reading a refusal from it.
struct sendReply {
  messageResponse message;
  json::Value document;
};

Error FromJSON(const json::Value& v, sendReply& r) {
  // The whole document is kept so call can read a description from it when ok is false.
  r.document = v;
  return json::Decode(v, r.message);
}

}  // namespace

std::string Client::apiURL(std::string_view endpoint) const {
  return "https://" + std::string(apiHost) + "/bot" + token_ + "/" + std::string(endpoint);
}

asio::awaitable<Result<Message>> Client::SendMessage(const SendMessagePayload& payload) const {
  return call("sendMessage", json::ToJSON(payload));
}

asio::awaitable<Result<Message>> Client::SendFile(const SendMessagePayload& payload, const types::File& file) const {
  const FileMethod method = MethodFor(file);
  http::Multipart form;
  form.AddField("chat_id", payload.ID);
  if (payload.MessageThreadID) form.AddField("message_thread_id", std::to_string(*payload.MessageThreadID));
  if (!payload.Text.empty()) {
    form.AddField("caption", payload.Text);
    if (!payload.ParseMode.empty()) form.AddField("parse_mode", payload.ParseMode);
  }
  form.AddField("disable_notification", payload.DisableNotification ? "true" : "false");
  form.AddFile(method.field, file.name, file.type, file.bytes());
  // The content type, with its boundary, is read before Finish consumes the form.
  std::string type = form.ContentType();
  return call(method.endpoint, jsonclient::Request::Text(std::move(form).Finish()), std::move(type));
}

asio::awaitable<Result<Message>> Client::call(std::string_view endpoint, jsonclient::Request request,
                                              std::string contentType) const {
  // A client per call keeps the Content-Type set here out of other calls.
  auto client = jsonclient::NewWithHTTPClient(http_);
  if (!contentType.empty()) client->Headers().Set("Content-Type", std::move(contentType));
  sendReply reply;
  Error err = co_await client->Post(apiURL(endpoint), request, reply);
  // A reply with ok true wins even if the client reported an error; a missing result gives an
  // empty Message.
  if (reply.message.OK) co_return reply.message.Result.value_or(Message{});
  if (!err.ok()) {
    // A refusal without a description says less than the client's own error.
    auto refusal = GetErrorResponse(jsonclient::ErrorBody(err));
    if (refusal && !refusal->text().empty()) co_return Fail(std::move(*refusal));
    co_return Fail(std::move(err));
  }
  // A success status whose body says ok false is still a refusal.
  errorResponse refusal;
  (void)json::Decode(reply.document, refusal);
  co_return Fail(refusal.Description.empty() ? "unknown error" : refusal.Description);
}

asio::awaitable<Error> Service::Initialize(const url::URL& configURL, types::LoggerPtr logger) {
  // The initial values are the defaults; the chats come from the URL alone.
  co_return initConfig(configURL, std::move(logger), Defaults::Skip);
}

asio::awaitable<Error> Service::Send(std::string_view message, types::Params* params) {
  // The limit is on the bytes of the raw message, before file names are added.
  if (message.size() > maxlength) co_return Error::New("Message exceeds the max length");
  // A copy: params here last for this send only.
  auto [sendConfig, err] = configWith(params);
  if (!err.ok()) co_return err;
  // Lets ChooseFiles take an empty set when params is null.
  static const types::Files none;
  const auto files = types::ChooseFiles(params ? params->files : none, maxDocumentBytes);
  std::vector<std::string> texts{types::WithLines(std::string(message), files.named)};
  // When the names push the text past maxlength, the message and the list of names go as two
  // texts, which also rules out a caption.
  if (texts.front().size() > maxlength) texts = {std::string(message), types::WithLines("", files.named)};
  // With files, a text that fits is the first file's caption instead of a message of its own.
  const bool captioned = !files.send.empty() && texts.size() == 1 &&
                         UTF16Length(createSendMessagePayload(texts.front(), "", sendConfig).Text) <= maxCaption;
  const Client client(sendConfig.Token, client_);
  // Chats come from the stored configuration. The first failure ends the send; earlier chats and
  // files stay sent.
  for (const auto& chat : config().Chats) {
    for (const auto& text : texts) {
      if (captioned) break;
      auto sent = co_await client.SendMessage(createSendMessagePayload(text, chat, sendConfig));
      if (!sent) co_return sent.error();
    }
    for (std::size_t i = 0; i < files.send.size(); ++i) {
      const bool caption = captioned && i == 0;
      auto payload = createSendMessagePayload(caption ? texts.front() : "", chat, sendConfig);
      // Other files go without text; clearing also drops the bold title that HTML mode puts before
      // an empty message.
      if (!caption) payload.Text.clear();
      auto sent = co_await client.SendFile(payload, *files.send[i]);
      if (!sent) co_return sent.error();
    }
  }
  co_return Error{};
}

}  // namespace brimlet::services::telegram
