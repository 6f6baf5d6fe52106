#pragma once
// Delivers a message to any HTTP endpoint: the bare text, a JSON object or a named template.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatch/format/format.hpp"
#include "dispatch/services/standard/http_service.hpp"

namespace brimlet::services::generic {

using StringMap = std::map<std::string, std::string>;

struct Config final : types::EnumlessConfig {
  // Hidden: the webhook address without configuration keys, headers and extra data.
  std::shared_ptr<const url::URL> webhookURL;
  std::shared_ptr<const StringMap> headers;    // by normalised header name
  std::shared_ptr<const StringMap> extraData;  // extra members of the JSON payload

  std::string ContentType;
  bool DisableTLS = false;
  std::string Template;
  std::string Title;
  std::string TitleKey;
  std::string MessageKey;
  std::string RequestMethod;

  url::URL GetURL() const override;
  Error SetURL(const url::URL& u) override;
  // The webhook address with its scheme: "https", or "http" when TLS is disabled.
  url::URL WebhookURL() const;
};

constexpr auto FieldsOf(const Config*) {
  return format::Fields<Config>(
      format::Field("ContentType", &Config::ContentType,
                    {.key = "contenttype", .def = "application/json", .desc = "The value of the Content-Type header"}),
      format::Field("DisableTLS", &Config::DisableTLS, {.key = "disabletls", .def = "No"}),
      format::Field("Template", &Config::Template,
                    {.key = "template", .optional = "", .desc = "The template used for creating the request payload"}),
      format::Field("Title", &Config::Title, {.key = "title", .def = ""}),
      format::Field("TitleKey", &Config::TitleKey,
                    {.key = "titlekey", .def = "title", .desc = "The key that will be used for the title value"}),
      format::Field("MessageKey", &Config::MessageKey,
                    {.key = "messagekey", .def = "message", .desc = "The key that will be used for the message value"}),
      format::Field("RequestMethod", &Config::RequestMethod, {.key = "method", .def = "POST"}));
}

// Whether the payload is the JSON object (template "json" or "JSON").
bool JSONForm(const Config& config);
// A configuration holding its defaults.
Config DefaultConfig();
// The default configuration for a webhook address; TLS is disabled for "http".
Config ConfigFromWebhookURL(const url::URL& webhookURL);

class Service final : public standard::HTTPService<Config> {
 public:
  asio::awaitable<Error> Send(std::string_view message, types::Params* params) override;
  bool TakesCustomURL() const override { return true; }
  Result<url::URL> GetConfigURLFromCustom(const url::URL& customURL) override;
  // Only the JSON form carries a title; the bare form posts the message alone.
  bool SendsTitle(const url::URL& configURL) const override;
  // The JSON form carries files in an "attachments" array; the other forms name them.
  bool SendsFiles(const url::URL& configURL) const override;

 private:
  asio::awaitable<Error> doSend(const Config& config, StringMap params, const types::Files& files) const;
  Result<std::string> getPayload(const Config& config, StringMap params, const types::Files& files) const;
};

// "x-api-key" and "XApiKey" give "X-Api-Key".
std::string normalizedHeaderKey(std::string_view key);
// Takes the "@" keys (headers) and "$" keys (extra data) out of query.
std::pair<StringMap, StringMap> stripCustomQueryValues(url::Values& query);
void appendCustomQueryValues(url::Values& query, const StringMap& headers, const StringMap& extraData);
// The parameters of one request: params with "title" under TitleKey, and the message under MessageKey.
StringMap createSendParams(const Config& config, const types::Params& params, std::string_view message);

}  // namespace brimlet::services::generic
