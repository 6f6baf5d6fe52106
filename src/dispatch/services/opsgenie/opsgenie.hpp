/*
 * Declares the OpsGenie configuration and alert types. AlertFields holds what the configuration
 * and the alert share, so Config and AlertPayload both inherit it and newAlertPayload copies it
 * across with one assignment. FieldsOf maps each Config member to a URL part or query key, and
 * MembersOf decides each JSON key. Entity converts between "type:value" text and its JSON object
 * for responders and visibility targets.
 */
#pragma once
// OpsGenie: raises one alert per notification through the alerts API, authenticated with
// an API key. The text becomes the alert's message (at most 130 bytes) and description.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dispatch/format/format.hpp"
#include "dispatch/services/standard/http_service.hpp"
#include "lib/json.hpp"

namespace brimlet::services::opsgenie {

// The longest alert message newAlertPayload cuts a title-less text to; the full text continues in
// the description.
inline constexpr std::size_t maxMessageLength = 130;  // bytes

// A responder or visibility target, written "type:name" or "type:id".
class Entity final : public types::ConfigProp {
 public:
  // When SetFromProp succeeds it always sets Type, and sets exactly one of ID, Name and Username.
  std::string Type;
  std::string ID;
  std::string Name;
  std::string Username;

  Error SetFromProp(std::string_view propValue) override;
  Result<std::string> GetPropValue() const override;
};
// Type is written as it is and empty identifier fields are left out, so an entity filled by
// SetFromProp serialises as its type plus one identifier.
constexpr auto MembersOf(const Entity*) {
  using R = Entity;
  return std::tuple(json::Key("type", &R::Type),
                    json::OmitEmpty("id", &R::ID),
                    json::OmitEmpty("name", &R::Name),
                    json::OmitEmpty("username", &R::Username));
}

// Lower-case hexadecimal in groups of 8, 4, 4, 4 and 12 joined by hyphens.
bool isOpsGenieID(std::string_view s);

// What an alert carries beside its message: set in the configuration, sent as it is.
struct AlertFields {
  std::string Alias;
  std::string Description;
  // Each element is given in text as "type:value" and converted through Entity.
  std::vector<opsgenie::Entity> Responders;
  std::vector<opsgenie::Entity> VisibleTo;
  std::vector<std::string> Actions;
  std::vector<std::string> Tags;
  // Sent as a JSON object of string pairs under "details".
  std::map<std::string, std::string> Details;
  std::string Entity;
  std::string Source;
  // Plain text such as "P1". A relay level sets it through PriorityFor unless the URL or the
  // params named it.
  std::string Priority;
  std::string Note;
  std::string User;
};

// Holds the connection settings beside the shared alert fields. Title and priorityInURL only shape
// the payload; neither is sent as its own key.
struct Config final : types::EnumlessConfig, AlertFields {
  std::string APIKey;
  std::string Host;
  // 0 until SetURL runs; SetURL sets 443 when the URL names no port.
  std::uint16_t Port = 0;
  // When set, this is used as the alert message; when empty, the message text supplies one.
  std::string Title;
  // Whether the URL's query set Priority, which a level of the relay then leaves alone.
  bool priorityInURL = false;

  url::URL GetURL() const override;
  Error SetURL(const url::URL& u) override;
};

constexpr auto FieldsOf(const Config*) {
  using format::Field;
  return format::Fields<Config>(
      Field("APIKey", &Config::APIKey, {.url = "path", .desc = "The OpsGenie API key"}),
      Field("Host", &Config::Host,
            {.url = "host", .def = "api.opsgenie.com",
             .desc = "The OpsGenie API host. Use 'api.eu.opsgenie.com' for EU instances"}),
      Field("Port", &Config::Port, {.url = "port", .def = "443", .desc = "The OpsGenie API port."}),
      Field("Alias", &Config::Alias, {.key = "alias", .optional = "", .desc = "Client-defined identifier of the alert"}),
      Field("Description", &Config::Description,
            {.key = "description", .optional = "", .desc = "Description field of the alert"}),
      Field("Responders", &Config::Responders,
            {.key = "responders", .optional = "",
             .desc = "Teams, users, escalations and schedules that the alert will be routed to send notifications"}),
      Field("VisibleTo", &Config::VisibleTo,
            {.key = "visibleTo", .optional = "",
             .desc = "Teams and users that the alert will become visible to without sending any notification"}),
      Field("Actions", &Config::Actions,
            {.key = "actions", .optional = "", .desc = "Custom actions that will be available for the alert"}),
      Field("Tags", &Config::Tags, {.key = "tags", .optional = "", .desc = "Tags of the alert"}),
      Field("Details", &Config::Details,
            {.key = "details", .optional = "", .desc = "Map of key-value pairs to use as custom properties of the alert"}),
      Field("Entity", &Config::Entity,
            {.key = "entity", .optional = "",
             .desc = "Entity field of the alert that is generally used to specify which domain the Source field of the "
                     "alert"}),
      Field("Source", &Config::Source, {.key = "source", .optional = "", .desc = "Source field of the alert"}),
      Field("Priority", &Config::Priority,
            {.key = "priority", .optional = "",
             .desc = "Priority level of the alert. Possible values are P1, P2, P3, P4 and P5"}),
      Field("Note", &Config::Note,
            {.key = "note", .optional = "", .desc = "Additional note that will be added while creating the alert"}),
      Field("User", &Config::User, {.key = "user", .optional = "", .desc = "Display name of the request owner"}),
      Field("Title", &Config::Title,
            {.key = "title", .def = "", .desc = "notification title, optionally set by the sender"}));
}

// The alert body; "message" is the only key written even when it is empty.
struct AlertPayload : AlertFields {
  std::string Message;
};
// Every key other than "message" is dropped when empty, so unset configuration adds nothing to the
// alert.
constexpr auto MembersOf(const AlertPayload*) {
  using R = AlertPayload;
  return std::tuple(json::Key("message", &R::Message),
                    json::OmitEmpty("alias", &R::Alias),
                    json::OmitEmpty("description", &R::Description),
                    json::OmitEmpty("responders", &R::Responders),
                    json::OmitEmpty("visibleTo", &R::VisibleTo),
                    json::OmitEmpty("actions", &R::Actions),
                    json::OmitEmpty("tags", &R::Tags),
                    json::OmitEmpty("details", &R::Details),
                    json::OmitEmpty("entity", &R::Entity),
                    json::OmitEmpty("source", &R::Source),
                    json::OmitEmpty("priority", &R::Priority),
                    json::OmitEmpty("user", &R::User),
                    json::OmitEmpty("note", &R::Note));
}

class Service final : public standard::HTTPService<Config> {
 public:
  asio::awaitable<Error> Initialize(const url::URL& configURL, types::LoggerPtr logger) override;
  asio::awaitable<Error> Send(std::string_view message, types::Params* params) override;
  // The alert for one message, with params applied to a copy of the configuration.
  Result<AlertPayload> newAlertPayload(std::string_view message, const types::Params* params) const;

 private:
  // Posts payload as JSON with the header "Authorization: GenieKey <apiKey>". The address and key
  // are passed in because Send takes them from the stored configuration, not from the copy that
  // params alter.
  asio::awaitable<Error> sendAlert(std::string address, const std::string& apiKey, const AlertPayload& payload) const;
};

// The alert priority for a level of the relay: "P5" low, "P3" normal, "P1" high.
std::string PriorityFor(types::Priority level);

// https://Host:Port/v2/alerts
std::string alertsURL(const Config& config);

}  // namespace brimlet::services::opsgenie
