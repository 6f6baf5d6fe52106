#pragma once
// Google Chat: posts the message into a space through the space's incoming webhook.
// The notification URL is the webhook address with the scheme googlechat (or hangouts).

#include <memory>
#include <string>

#include "dispatch/format/format.hpp"
#include "dispatch/services/standard/http_service.hpp"

namespace brimlet::services::googlechat {

struct Config final : types::EnumlessConfig {
  std::string Host;
  std::string Path;
  std::string Token;
  std::string Key;

  url::URL GetURL() const override;
  Error SetURL(const url::URL& u) override;
};

constexpr auto FieldsOf(const Config*) {
  return format::Fields<Config>(format::Field("Host", &Config::Host, {.url = "host,port", .def = "chat.googleapis.com"}),
                                format::Field("Path", &Config::Path, {.url = "path"}),
                                format::Field("Token", &Config::Token, {.url = "query"}),
                                format::Field("Key", &Config::Key, {.url = "query"}));
}

class Service final : public standard::HTTPService<Config> {
 public:
  asio::awaitable<Error> Send(std::string_view message, types::Params* params) override;
};

// The webhook address: the configuration's URL with the scheme https.
url::URL getAPIURL(const Config& config);

}  // namespace brimlet::services::googlechat
