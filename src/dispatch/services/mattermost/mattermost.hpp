/*
 * Declares the Mattermost configuration, how its members map to the URL and query through
 * FieldsOf, and the webhook JSON body through MembersOf. CreateJSONPayload copies Text, UserName,
 * Channel and Icon from a Config into a JSON, and Service posts that to the address buildURL
 * gives.
 */
#pragma once
// Mattermost: posts the message to a server's incoming webhook, optionally under another
// user name, into another channel and with an icon.

#include <string>

#include "dispatch/format/format.hpp"
#include "dispatch/services/standard/http_service.hpp"
#include "dispatch/services/standard/icon.hpp"
#include "lib/json.hpp"

namespace brimlet::services::mattermost {

struct Config final : types::EnumlessConfig {
  std::string UserName;
  std::string Icon;
  std::string Title;  // accepted, never sent
  std::string Channel;
  std::string Host;
  // The first path segment of the configuration URL, and also the last segment of the webhook
  // address.
  std::string Token;

  url::URL GetURL() const override;
  Error SetURL(const url::URL& u) override;
};

constexpr auto FieldsOf(const Config*) {
  using format::Field;
  return format::Fields<Config>(
      Field("UserName", &Config::UserName, {.url = "user", .optional = "", .desc = "Override webhook user"}),
      Field("Icon", &Config::Icon,
            {.key = "icon,icon_emoji,icon_url", .def = "",
             .desc = "Use emoji or URL as icon (based on presence of http(s):// prefix)"}),
      Field("Title", &Config::Title,
            {.key = "title", .def = "", .desc = "Notification title, optionally set by the sender (not used)"}),
      Field("Channel", &Config::Channel, {.url = "path2", .optional = "", .desc = "Override webhook channel"}),
      Field("Host", &Config::Host, {.url = "host,port", .desc = "Mattermost server host"}),
      Field("Token", &Config::Token, {.url = "path1", .desc = "Webhook token"}));
}

// The icon members come from IconFields; SetIcon, called in CreateJSONPayload, decides which of
// IconEmoji or IconURL carries the configured Icon.
struct JSON : standard::IconFields {
  std::string Text;
  std::string UserName;
  std::string Channel;
};
// Only "text" is always written; username, channel and both icon keys are dropped when empty, so
// the webhook keeps its own settings for them.
constexpr auto MembersOf(const JSON*) {
  using R = JSON;
  return std::tuple(json::Key("text", &R::Text),
                    json::OmitEmpty("username", &R::UserName),
                    json::OmitEmpty("channel", &R::Channel),
                    json::OmitEmpty("icon_emoji", &R::IconEmoji),
                    json::OmitEmpty("icon_url", &R::IconURL));
}

// Reads only the Config it is given, so call it after params are applied if the body is to reflect
// them.
JSON CreateJSONPayload(const Config& config, std::string_view message);

class Service final : public standard::HTTPService<Config> {
 public:
  asio::awaitable<Error> Initialize(const url::URL& configURL, types::LoggerPtr logger) override;
  asio::awaitable<Error> Send(std::string_view message, types::Params* params) override;
  // The title is stored but never sent.
  bool SendsTitle(const url::URL&) const override { return false; }
};

// https://Host/hooks/Token
std::string buildURL(const Config& config);

}  // namespace brimlet::services::mattermost
