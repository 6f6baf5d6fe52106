#pragma once
// Slack: posts a message through an incoming webhook or through the Web API method
// chat.postMessage, as the token's kind decides. Each line becomes one attachment.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/format/format.hpp"
#include "pkg/services/standard/http_service.hpp"
#include "platform/json.hpp"

namespace brimlet::services::slack {

inline constexpr std::string_view webhookHost = "hooks.slack.com";
inline constexpr std::string_view apiPostMessageURL = "https://slack.com/api/chat.postMessage";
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

struct attachment {
  std::string Title;
  std::string Fallback;
  std::string Text;
  std::string Color;
  std::vector<legacyField> Fields;
  std::string Footer;
  std::int64_t Time = 0;
};

struct blockText {
  std::string Type;
  std::string Text;
};

struct block {
  std::string Type;
  blockText Text;
};

struct MessagePayload {
  std::string Text;
  std::string BotName;
  std::vector<block> Blocks;
  std::vector<attachment> Attachments;
  std::string ThreadTS;
  std::string Channel;
  std::string IconEmoji;
  std::string IconURL;

  // An icon holding "http://" or "https://" is an address, any other an emoji name.
  void SetIcon(std::string_view icon);
};
json::Value ToJSON(const MessagePayload& payload);

// One attachment per line (at most maxAttachments), the title as the main text.
MessagePayload CreateJSONPayload(const Config& config, std::string_view message);

struct responseMetadata {
  std::vector<std::string> Warnings;
};
brimlet::Error FromJSON(const json::Value& v, responseMetadata& m);

struct APIResponse {
  bool Ok = false;
  std::string Error;
  std::string Warning;
  responseMetadata MetaData;
};
brimlet::Error FromJSON(const json::Value& v, APIResponse& r);

class Service final : public standard::HTTPService<Config> {
 public:
  asio::awaitable<Error> Send(std::string_view message, types::Params* params) override;

 private:
  asio::awaitable<Error> sendWebhook(const MessagePayload& payload) const;
  asio::awaitable<Error> sendAPI(const MessagePayload& payload) const;
};

}  // namespace brimlet::services::slack
