#pragma once
// Slack: posts a message through an incoming webhook or through the Web API method
// chat.postMessage, as the token's kind decides. Each line becomes one attachment. With
// the Web API, files follow the message through the external upload methods.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/format/format.hpp"
#include "dispatch/services/standard/http_service.hpp"
#include "dispatch/services/standard/icon.hpp"
#include "lib/jsonclient/jsonclient.hpp"
#include "lib/json.hpp"

namespace brimlet::services::slack {

inline constexpr std::string_view webhookHost = "hooks.slack.com";
inline constexpr std::string_view apiPostMessageURL = "https://slack.com/api/chat.postMessage";
inline constexpr std::string_view apiGetUploadURL = "https://slack.com/api/files.getUploadURLExternal";
inline constexpr std::string_view apiCompleteUploadURL = "https://slack.com/api/files.completeUploadExternal";
// Larger files are named in the text instead.
inline constexpr std::size_t maxFileSize = 1000 * types::kMB;
// No payload holds more attachments; later lines join the last one.
inline constexpr std::size_t maxAttachments = 100;

// The texts of the two token errors.
inline constexpr std::string_view ErrorInvalidToken = "invalid slack token format";
inline constexpr std::string_view ErrorMismatchedTokenSeparators = "invalid webhook token format";

// A bot, user or webhook token, held as "type:part1-part2-part3" (type is four characters).
class Token final : public types::ConfigProp {
 public:
  // Finds a token anywhere in text; the parts may be separated by "-", "/" or ",", the same twice.
  Error SetFromProp(std::string_view propValue) override;
  Result<std::string> GetPropValue() const override { return raw; }
  const std::string& String() const { return raw; }

  // "xoxb", "xoxp", "hook", ...
  std::string TypeIdentifier() const;
  bool IsAPIToken() const { return TypeIdentifier() != "hook"; }
  // The type as user name, the three parts joined by "-" as password.
  url::Userinfo UserInfo() const;
  // https://<webhook host>/services/part1/part2/part3
  std::string WebhookURL() const;
  // "Bearer type-part1-part2-part3"
  std::string Authorization() const;

 private:
  // The three parts joined by "-".
  std::string parts() const;
  std::string raw;
};

struct Config final : types::EnumlessConfig {
  std::string BotName;
  std::string Icon;
  slack::Token Token;
  std::string Color;
  std::string Title;
  std::string Channel;
  std::string ThreadTS;

  url::URL GetURL() const override;
  Error SetURL(const url::URL& u) override;
};

constexpr auto FieldsOf(const Config*) {
  using format::Field;
  return format::Fields<Config>(
      Field("BotName", &Config::BotName,
            {.key = "botname,username", .optional = "uses bot default", .desc = "Bot name"}),
      Field("Icon", &Config::Icon,
            {.key = "icon,icon_emoji,icon_url",
             .def = "",
             .optional = "",
             .desc = "Use emoji or URL as icon (based on presence of http(s):// prefix)"}),
      Field("Token", &Config::Token, {.url = "user,pass", .desc = "API Bot token"}),
      Field("Color", &Config::Color,
            {.key = "color", .optional = "default border color", .desc = "Message left-hand border color"}),
      Field("Title", &Config::Title,
            {.key = "title", .optional = "omitted", .desc = "Prepended text above the message"}),
      Field("Channel", &Config::Channel, {.url = "host", .desc = "Channel to send messages to in Cxxxxxxxxxx format"}),
      Field("ThreadTS", &Config::ThreadTS,
            {.key = "thread_ts",
             .optional = "",
             .desc = "ts value of the parent message (to send message as reply in thread)"}));
}

struct legacyField {
  std::string Title;
  std::string Value;
  bool Short = false;
};
constexpr auto MembersOf(const legacyField*) {
  using R = legacyField;
  return std::tuple(json::Key("title", &R::Title), json::Key("value", &R::Value), json::OmitEmpty("short", &R::Short));
}

struct attachment {
  std::string Title;
  std::string Fallback;
  std::string Text;
  std::string Color;
  std::vector<legacyField> Fields;
  std::string Footer;
  std::int64_t Time = 0;
};
constexpr auto MembersOf(const attachment*) {
  using R = attachment;
  return std::tuple(json::OmitEmpty("title", &R::Title),
                    json::OmitEmpty("fallback", &R::Fallback),
                    json::Key("text", &R::Text),
                    json::OmitEmpty("color", &R::Color),
                    json::OmitEmpty("fields", &R::Fields),
                    json::OmitEmpty("footer", &R::Footer),
                    json::OmitEmpty("ts", &R::Time));
}

struct blockText {
  std::string Type;
  std::string Text;
};
constexpr auto MembersOf(const blockText*) {
  return std::tuple(json::Key("type", &blockText::Type), json::Key("text", &blockText::Text));
}

struct block {
  std::string Type;
  blockText Text;
};
constexpr auto MembersOf(const block*) {
  return std::tuple(json::Key("type", &block::Type), json::Key("text", &block::Text));
}

struct MessagePayload : standard::IconFields {
  std::string Text;
  std::string BotName;
  std::vector<block> Blocks;
  std::vector<attachment> Attachments;
  std::string ThreadTS;
  std::string Channel;
};
constexpr auto MembersOf(const MessagePayload*) {
  using R = MessagePayload;
  return std::tuple(json::Key("text", &R::Text),
                    json::OmitEmpty("username", &R::BotName),
                    json::OmitEmpty("blocks", &R::Blocks),
                    json::OmitEmpty("attachments", &R::Attachments),
                    json::OmitEmpty("thread_ts", &R::ThreadTS),
                    json::OmitEmpty("channel", &R::Channel),
                    json::OmitEmpty("icon_emoji", &R::IconEmoji),
                    json::OmitEmpty("icon_url", &R::IconURL));
}

// One attachment per line (at most maxAttachments), the title as the main text.
MessagePayload CreateJSONPayload(const Config& config, std::string_view message);

struct responseMetadata {
  std::vector<std::string> Warnings;
};
constexpr auto MembersOf(const responseMetadata*) {
  return std::tuple(json::Key("warnings", &responseMetadata::Warnings));
}

struct APIResponse {
  bool Ok = false;
  std::string Error;
  std::string Warning;
  responseMetadata MetaData;
};
constexpr auto MembersOf(const APIResponse*) {
  using R = APIResponse;
  return std::tuple(json::Key("ok", &R::Ok),
                    json::Key("error", &R::Error),
                    json::Key("warning", &R::Warning),
                    json::Key("response_metadata", &R::MetaData));
}

// The reply of files.getUploadURLExternal.
struct UploadURLResponse {
  bool Ok = false;
  std::string Error;
  std::string UploadURL;
  std::string FileID;
};
constexpr auto MembersOf(const UploadURLResponse*) {
  using R = UploadURLResponse;
  return std::tuple(json::Key("ok", &R::Ok),
                    json::Key("error", &R::Error),
                    json::Key("upload_url", &R::UploadURL),
                    json::Key("file_id", &R::FileID));
}

class Service final : public standard::HTTPService<Config> {
 public:
  asio::awaitable<Error> Send(std::string_view message, types::Params* params) override;
  // Only a bot or user token can upload; a webhook gets the files named in the text.
  bool SendsFiles(const url::URL& configURL) const override;

 private:
  asio::awaitable<Error> sendWebhook(const MessagePayload& payload) const;
  asio::awaitable<Error> sendAPI(const MessagePayload& payload) const;
  // Uploads each file, then shares them all in the channel as one message.
  asio::awaitable<Error> sendFiles(const std::vector<const types::File*>& files) const;
  // Uploads one file through client (the API's, with the token); the file's ID.
  asio::awaitable<Result<std::string>> uploadFile(const jsonclient::Client& client, const types::File& file) const;
};

}  // namespace brimlet::services::slack
