#pragma once
// Rocket.Chat: posts the message to a server's incoming-webhook integration, optionally
// under another user name and into another channel or to a user.

#include <string>

#include "dispatch/format/format.hpp"
#include "dispatch/services/standard/http_service.hpp"
#include "lib/json.hpp"

namespace brimlet::services::rocketchat {

struct Config final : types::EnumlessConfig {
  std::string UserName;
  std::string Host;
  std::string Port;
  std::string TokenA;
  std::string Channel;
  std::string TokenB;

  url::URL GetURL() const override;
  Error SetURL(const url::URL& u) override;
};

constexpr auto FieldsOf(const Config*) {
  using format::Field;
  return format::Fields<Config>(Field("UserName", &Config::UserName, {.url = "user", .optional = ""}),
                                Field("Host", &Config::Host, {.url = "host"}),
                                Field("Port", &Config::Port, {.url = "port"}),
                                Field("TokenA", &Config::TokenA, {.url = "path1"}),
                                Field("Channel", &Config::Channel, {.url = "path3"}),
                                Field("TokenB", &Config::TokenB, {.url = "path2"}));
}

struct JSON {
  std::string Text;
  std::string UserName;
  std::string Channel;
};
constexpr auto MembersOf(const JSON*) {
  using R = JSON;
  return std::tuple(json::Key("text", &R::Text),
                    json::OmitEmpty("username", &R::UserName),
                    json::OmitEmpty("channel", &R::Channel));
}

// The payload; the params "username" and "channel" replace the configured values.
JSON CreateJSONPayload(const Config& config, std::string_view message, const types::Params* params);
// https://Host[:Port]/hooks/TokenA/TokenB
std::string buildURL(const Config& config);

class Service final : public standard::HTTPService<Config> {
 public:
  asio::awaitable<Error> Send(std::string_view message, types::Params* params) override;
};

}  // namespace brimlet::services::rocketchat
