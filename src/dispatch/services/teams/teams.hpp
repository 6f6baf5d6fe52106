#pragma once
// Microsoft Teams: posts a MessageCard, one section per line, to a channel's incoming-webhook
// connector. The connector's four identifiers travel in the URL; a complete connector
// address is accepted as the custom URL "teams+https://...".

#include <string>
#include <string_view>
#include <vector>

#include "dispatch/format/format.hpp"
#include "dispatch/services/standard/http_service.hpp"
#include "lib/json.hpp"

namespace brimlet::services::teams {

// The public connector host; other hosts take the "webhookb2" path.
inline constexpr const char* defaultHost = "outlook.office.com";
inline constexpr std::string_view cardContext = "http://schema.org/extensions";
// The summary taken from the first line is cut to this many bytes.
inline constexpr std::size_t summaryLength = 21;

struct Config final : types::EnumlessConfig {
  std::string Group;
  std::string Tenant;
  std::string AltID;
  std::string GroupOwner;
  std::string Title;
  std::string Color;
  std::string Host = defaultHost;

  url::URL GetURL() const override;
  Error SetURL(const url::URL& u) override;
  // Takes the four identifiers from a connector address found anywhere in webhookURL.
  Error SetFromWebhookURL(std::string_view webhookURL);
};

constexpr auto FieldsOf(const Config*) {
  using format::Field;
  return format::Fields<Config>(Field("Group", &Config::Group, {.url = "user", .optional = ""}),
                                Field("Tenant", &Config::Tenant, {.url = "host", .optional = ""}),
                                Field("AltID", &Config::AltID, {.url = "path1", .optional = ""}),
                                Field("GroupOwner", &Config::GroupOwner, {.url = "path2", .optional = ""}),
                                Field("Title", &Config::Title, {.key = "title", .optional = ""}),
                                Field("Color", &Config::Color, {.key = "color", .optional = ""}),
                                Field("Host", &Config::Host, {.key = "host", .def = defaultHost, .optional = ""}));
}

// A configuration for the connector address u (its host and identifiers).
Result<Config> ConfigFromWebhookURL(const url::URL& u);

struct fact {
  std::string Key;
  std::string Value;
};
constexpr auto MembersOf(const fact*) {
  return std::tuple(json::Key("key", &fact::Key), json::Key("value", &fact::Value));
}

struct section {
  std::string Text;
  std::string ActivityText;
  bool StartGroup = false;
  std::vector<fact> Facts;
};
constexpr auto MembersOf(const section*) {
  using R = section;
  return std::tuple(json::OmitEmpty("text", &R::Text),
                    json::OmitEmpty("activityText", &R::ActivityText),
                    json::Key("startGroup", &R::StartGroup),
                    json::OmitEmpty("facts", &R::Facts));
}

struct payload {
  std::string CardType = "MessageCard";
  std::string Context = std::string(cardContext);
  bool Markdown = true;
  std::string Text;
  std::string Title;
  std::string Summary;
  std::vector<section> Sections;
  std::string ThemeColor;
};
constexpr auto MembersOf(const payload*) {
  using R = payload;
  return std::tuple(json::Key("@type", &R::CardType),
                    json::Key("@context", &R::Context),
                    json::Key("markdown", &R::Markdown),
                    json::OmitEmpty("text", &R::Text),
                    json::OmitEmpty("title", &R::Title),
                    json::OmitEmpty("summary", &R::Summary),
                    json::OmitEmpty("sections", &R::Sections),
                    json::OmitEmpty("themeColor", &R::ThemeColor));
}

// https://<host>/<webhook or webhookb2>/<group>@<tenant>/IncomingWebhook/<altID>/<groupOwner>
std::string buildWebhookURL(std::string_view host, const Config& config);

// The address of a page of the online documentation, named in the warnings of old URLs.
std::string DocsURL(std::string_view path);

class Service final : public standard::HTTPService<Config> {
 public:
  asio::awaitable<Error> Send(std::string_view message, types::Params* params) override;
  bool TakesCustomURL() const override { return true; }
  Result<url::URL> GetConfigURLFromCustom(const url::URL& customURL) override;

 private:
  asio::awaitable<Error> doSend(std::string_view message) const;
};

}  // namespace brimlet::services::teams
