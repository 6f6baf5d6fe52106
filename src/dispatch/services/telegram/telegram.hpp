#pragma once
// Telegram: one Bot API sendMessage call per chat, channel or forum thread, in order,
// then a sendPhoto or sendDocument call per file, the text as the first one's caption
// when it fits. The bot token travels in the URL's user information, the chats in the query.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/format/format.hpp"
#include "dispatch/services/standard/http_service.hpp"
#include "lib/json.hpp"

namespace brimlet::services::telegram {

// The largest message, in bytes, that Send accepts.
inline constexpr std::size_t maxlength = 4096;
inline constexpr std::string_view apiHost = "api.telegram.org";
inline constexpr std::size_t maxPhotoBytes = 10 * types::kMB;
inline constexpr std::size_t maxDocumentBytes = 50 * types::kMB;
// In UTF-16 code units, as the API counts them.
inline constexpr std::size_t maxCaption = 1024;

enum class parseMode : std::int64_t { None = 0, Markdown = 1, HTML = 2, MarkdownV2 = 3 };

struct parseModeVals {
  parseMode None = parseMode::None;
  parseMode Markdown = parseMode::Markdown;
  parseMode HTML = parseMode::HTML;
  parseMode MarkdownV2 = parseMode::MarkdownV2;
  const types::EnumFormatter& Enum() const;
};
inline constexpr parseModeVals ParseModes{};

std::string String(parseMode mode);

struct Config final : types::ServiceConfig {
  std::string Token;
  bool Preview = true;
  bool Notification = true;
  parseMode ParseMode = parseMode::None;
  std::vector<std::string> Chats;
  std::string Title;

  types::EnumMap Enums() const override;
  url::URL GetURL() const override;
  Error SetURL(const url::URL& u) override;
};

constexpr auto FieldsOf(const Config*) {
  using format::Field;
  return format::Fields<Config>(
      Field("Token", &Config::Token, {.url = "user,pass"}),
      Field("Preview", &Config::Preview,
            {.key = "preview", .def = "Yes", .desc = "If disabled, no web page preview will be displayed for URLs"}),
      Field("Notification", &Config::Notification,
            {.key = "notification", .def = "Yes", .desc = "If disabled, sends Message silently"}),
      Field("ParseMode", &Config::ParseMode,
            {.key = "parsemode", .def = "None", .desc = "How the text Message should be parsed"}),
      Field("Chats", &Config::Chats,
            {.key = "chats,channels", .desc = "Chat IDs or Channel names (using @channel-name)"}),
      Field("Title", &Config::Title,
            {.key = "title", .def = "", .desc = "Notification title, optionally set by the sender"}));
}

// Whether token has the form of a bot token: digits, ":", then letters, digits, "_" or "-".
bool IsTokenValid(std::string_view token);

struct inlineKey {
  std::string Text;
  std::string URL;
  std::string LoginURL;
  std::string CallbackData;
  std::string SwitchInlineQuery;
  std::string SwitchInlineQueryCurrent;
};
constexpr auto MembersOf(const inlineKey*) {
  using R = inlineKey;
  return std::tuple(json::Key("text", &R::Text),
                    json::Key("url", &R::URL),
                    json::Key("login_url", &R::LoginURL),
                    json::Key("callback_data", &R::CallbackData),
                    json::Key("switch_inline_query", &R::SwitchInlineQuery),
                    json::Key("switch_inline_query_current_chat", &R::SwitchInlineQueryCurrent));
}

struct replyMarkup {
  std::vector<std::vector<inlineKey>> InlineKeyboard;
};
constexpr auto MembersOf(const replyMarkup*) {
  return std::tuple(json::OmitEmpty("inline_keyboard", &replyMarkup::InlineKeyboard));
}

struct entity {
  std::string Type;
  std::int64_t Offset = 0;
  std::int64_t Length = 0;
};
constexpr auto MembersOf(const entity*) {
  using R = entity;
  return std::tuple(json::Key("type", &R::Type), json::Key("offset", &R::Offset), json::Key("length", &R::Length));
}

struct SendMessagePayload {
  std::string Text;
  std::string ID;
  std::optional<std::int64_t> MessageThreadID;
  std::string ParseMode;
  bool DisablePreview = false;
  bool DisableNotification = false;
  std::optional<replyMarkup> ReplyMarkup;
  std::vector<entity> Entities;
  std::int64_t ReplyTo = 0;
  std::int64_t MessageID = 0;
};
constexpr auto MembersOf(const SendMessagePayload*) {
  using R = SendMessagePayload;
  return std::tuple(json::Key("text", &R::Text),
                    json::Key("chat_id", &R::ID),
                    json::Key("message_thread_id", &R::MessageThreadID),
                    json::OmitEmpty("parse_mode", &R::ParseMode),
                    json::Key("disable_web_page_preview", &R::DisablePreview),
                    json::Key("disable_notification", &R::DisableNotification),
                    json::Key("reply_markup", &R::ReplyMarkup),
                    json::OmitEmpty("entities", &R::Entities),
                    json::Key("reply_to_message_id", &R::ReplyTo),
                    json::OmitEmpty("message_id", &R::MessageID));
}

// The payload that sends message to one chat entry ("chat" or "chat:thread").
SendMessagePayload createSendMessagePayload(std::string_view message, std::string_view chat, const Config& config);

// The call that sends a file: sendPhoto for an image the API shows as a photo, else sendDocument.
struct FileMethod {
  std::string_view endpoint;
  std::string_view field;
};
FileMethod MethodFor(const types::File& file);
// The length of text as the API counts it.
std::size_t UTF16Length(std::string_view text);

struct User {
  std::int64_t ID = 0;
  bool IsBot = false;
  std::string FirstName;
  std::string LastName;
  std::string Username;
  std::string LanguageCode;
  bool CanJoinGroups = false;
  bool CanReadAllGroupMessages = false;
  bool SupportsInlineQueries = false;
};
constexpr auto MembersOf(const User*) {
  using R = User;
  return std::tuple(json::Key("id", &R::ID),
                    json::Key("is_bot", &R::IsBot),
                    json::Key("first_name", &R::FirstName),
                    json::Key("last_name", &R::LastName),
                    json::Key("username", &R::Username),
                    json::Key("language_code", &R::LanguageCode),
                    json::Key("can_join_groups", &R::CanJoinGroups),
                    json::Key("can_read_all_group_messages", &R::CanReadAllGroupMessages),
                    json::Key("supports_inline_queries", &R::SupportsInlineQueries));
}

struct Chat {
  std::int64_t ID = 0;
  std::string Type;
  std::string Title;
  std::string Username;
  // "@username" for private chats and named channels, else the title.
  std::string Name() const;
};
constexpr auto MembersOf(const Chat*) {
  using R = Chat;
  return std::tuple(json::Key("id", &R::ID),
                    json::Key("type", &R::Type),
                    json::Key("title", &R::Title),
                    json::Key("username", &R::Username));
}

struct Message {
  std::int64_t MessageID = 0;
  std::string Text;
  std::optional<telegram::User> From;
  std::optional<telegram::Chat> Chat;
};
constexpr auto MembersOf(const Message*) {
  using R = Message;
  return std::tuple(json::Key("message_id", &R::MessageID),
                    json::Key("text", &R::Text),
                    json::Key("from", &R::From),
                    json::Key("chat", &R::Chat));
}

struct messageResponse {
  bool OK = false;
  std::optional<Message> Result;
};
constexpr auto MembersOf(const messageResponse*) {
  return std::tuple(json::Key("ok", &messageResponse::OK), json::Key("result", &messageResponse::Result));
}

// A refusal from the API; as an error its text is Description.
struct errorResponse {
  bool OK = false;
  std::int64_t ErrorCode = 0;
  std::string Description;
};
constexpr auto MembersOf(const errorResponse*) {
  using R = errorResponse;
  return std::tuple(json::Key("ok", &R::OK),
                    json::Key("error_code", &R::ErrorCode),
                    json::Key("description", &R::Description));
}

// The errorResponse in body as an error, when body is JSON.
std::optional<Error> GetErrorResponse(std::string_view body);

// One bot's calls; requests go through http.
class Client {
 public:
  Client(std::string token, http::Client http) : token_(std::move(token)), http_(std::move(http)) {}
  // https://<api host>/bot<token>/<endpoint>
  std::string apiURL(std::string_view endpoint) const;
  asio::awaitable<Result<Message>> SendMessage(const SendMessagePayload& payload) const;
  // The file to the chat of payload, with payload's text as its caption unless empty.
  asio::awaitable<Result<Message>> SendFile(const SendMessagePayload& payload, const types::File& file) const;

 private:
  // A call whose reply is a sent message; contentType replaces the JSON one unless empty.
  asio::awaitable<Result<Message>> call(std::string_view endpoint, jsonclient::Request request,
                                        std::string contentType = {}) const;

  std::string token_;
  http::Client http_;
};

class Service final : public standard::HTTPService<Config> {
 public:
  asio::awaitable<Error> Initialize(const url::URL& configURL, types::LoggerPtr logger) override;
  asio::awaitable<Error> Send(std::string_view message, types::Params* params) override;
  bool SendsFiles(const url::URL& configURL) const override { return configFor(configURL, Defaults::Skip) != nullptr; }
};

}  // namespace brimlet::services::telegram
