#pragma once
// Zulip: posts the message to a stream of a Zulip server as a bot, through the
// server's message API as a form-encoded POST with Basic authentication.

#include <memory>
#include <string>

#include "dispatch/format/format.hpp"
#include "dispatch/services/standard/http_service.hpp"

namespace brimlet::services::zulip {

inline constexpr std::size_t topicMaxLength = 60;     // characters
inline constexpr std::size_t contentMaxSize = 10000;  // bytes

struct Config final : types::EnumlessConfig {
  std::string BotMail;
  std::string BotKey;
  std::string Host;
  std::string Stream;
  std::string Topic;

  url::URL GetURL() const override;
  Error SetURL(const url::URL& u) override;
};

constexpr auto FieldsOf(const Config*) {
  return format::Fields<Config>(
      format::Field("BotMail", &Config::BotMail, {.url = "user", .desc = "Bot e-mail address"}),
      format::Field("BotKey", &Config::BotKey, {.url = "pass", .desc = "API Key"}),
      format::Field("Host", &Config::Host, {.url = "host,port", .desc = "API server hostname"}),
      format::Field("Stream", &Config::Stream, {.key = "stream", .optional = "", .desc = "Target stream name"}),
      format::Field("Topic", &Config::Topic, {.key = "topic,title", .def = ""}));
}

// The form fields of one message, encoded in alphabetical order.
url::Values CreatePayload(const Config& config, std::string_view message);

class Service final : public standard::HTTPService<Config> {
 public:
  asio::awaitable<Error> Send(std::string_view message, types::Params* params) override;
};

// https://BotMail:BotKey@Host/api/v1/messages
url::URL getAPIURL(const Config& config);

}  // namespace brimlet::services::zulip
