#pragma once
// ntfy: publishes the message text to a topic of an ntfy server with one POST, the title,
// priority, tags and other publishing options riding in headers. Files go up as the bodies
// of PUTs, the first carrying the message and title in headers.

#include <cstdint>
#include <string>
#include <vector>

#include "dispatch/format/format.hpp"
#include "dispatch/services/standard/http_service.hpp"
#include "lib/json.hpp"

namespace brimlet::services::ntfy {

inline constexpr std::string_view userAgent = "brimlet/0.8.0";
inline constexpr std::size_t maxFileBytes = 15 * types::kMB;

enum class priority : std::int64_t { Min = 1, Low = 2, Default = 3, High = 4, Max = 5 };

struct priorityVals {
  priority Min = priority::Min;
  priority Low = priority::Low;
  priority Default = priority::Default;
  priority High = priority::High;
  priority Max = priority::Max;
  const types::EnumFormatter& Enum() const;
};
inline constexpr priorityVals Priority{};

// "Min" to "Max"; 0 prints empty and values outside 0 to 5 "Invalid".
std::string String(priority p);

struct Config final : types::ServiceConfig {
  std::string Title;
  std::string Host;
  std::string Topic;
  std::string Password;
  std::string Username;
  std::string Scheme;
  std::vector<std::string> Tags;
  priority Priority{};
  std::vector<std::string> Actions;
  std::string Click;
  std::string Attach;
  std::string Filename;
  std::string Delay;
  std::string Email;
  std::string Icon;
  bool Cache = false;
  bool Firebase = false;
  bool priorityInURL = false;  // the URL set a priority, which wins over a route's level

  types::EnumMap Enums() const override;
  url::URL GetURL() const override;
  Error SetURL(const url::URL& u) override;
  // The publishing address: Scheme://[Username:Password@]Host/Topic.
  std::string GetAPIURL() const;
};

constexpr auto FieldsOf(const Config*) {
  using format::Field;
  return format::Fields<Config>(
      Field("Title", &Config::Title, {.key = "title", .def = "", .desc = "Message title"}),
      Field("Host", &Config::Host, {.url = "host,port", .def = "ntfy.sh", .desc = "Server hostname and port"}),
      Field("Topic", &Config::Topic, {.url = "path", .desc = "Target topic name"}),
      Field("Password", &Config::Password, {.url = "password", .optional = "", .desc = "Auth password"}),
      Field("Username", &Config::Username, {.url = "user", .optional = "", .desc = "Auth username"}),
      Field("Scheme", &Config::Scheme, {.key = "scheme", .def = "https", .desc = "Server protocol, http or https"}),
      Field("Tags", &Config::Tags,
            {.key = "tags", .optional = "", .desc = "List of tags that may or not map to emojis"}),
      Field("Priority", &Config::Priority,
            {.key = "priority", .def = "default", .desc = "Message priority with 1=min, 3=default and 5=max"}),
      Field("Actions", &Config::Actions,
            {.key = "actions",
             .optional = "",
             .desc = "Custom user action buttons for notifications, see https://docs.ntfy.sh/publish/#action-buttons",
             .sep = ";"}),
      Field("Click", &Config::Click,
            {.key = "click", .optional = "", .desc = "Website opened when notification is clicked"}),
      Field("Attach", &Config::Attach,
            {.key = "attach", .optional = "", .desc = "URL of an attachment, see attach via URL"}),
      Field("Filename", &Config::Filename, {.key = "filename", .optional = "", .desc = "File name of the attachment"}),
      Field("Delay", &Config::Delay,
            {.key = "delay,at,in",
             .optional = "",
             .desc = "Timestamp or duration for delayed delivery, see https://docs.ntfy.sh/publish/#scheduled-delivery"}),
      Field("Email", &Config::Email,
            {.key = "email", .optional = "", .desc = "E-mail address for e-mail notifications"}),
      Field("Icon", &Config::Icon, {.key = "icon", .optional = "", .desc = "URL to use as notification icon"}),
      Field("Cache", &Config::Cache, {.key = "cache", .def = "yes", .desc = "Cache messages"}),
      Field("Firebase", &Config::Firebase, {.key = "firebase", .def = "yes", .desc = "Send to firebase"}));
}

// The server's JSON error reply, which is the error itself:
// "server response: <error> (<code>)[, see: <link>]".
struct apiResponse final : ErrorDetail {
  std::int64_t Code = 0;
  std::string Message;
  std::string Link;

  std::string text() const override;
};
constexpr auto MembersOf(const apiResponse*) {
  using R = apiResponse;
  return std::tuple(json::Key("code", &R::Code), json::Key("error", &R::Message), json::Key("link", &R::Link));
}

// value as a header carries it: itself when plain printable ASCII, else one RFC 2047
// encoded word ("=?UTF-8?B?…?="), which the server decodes.
std::string HeaderValue(std::string_view value);

class Service final : public standard::HTTPService<Config> {
 public:
  asio::awaitable<Error> Send(std::string_view message, types::Params* params) override;
  // An attachment by URL makes the server read a body as the message, so files go out only without one.
  bool SendsFiles(const url::URL& configURL) const override {
    auto config = configFor(configURL);
    return config && config->Attach.empty();
  }

 private:
  asio::awaitable<Error> sendAPI(std::string message) const;
  // The files that fit, one PUT each, the message with the first; the text alone when none fits.
  asio::awaitable<Error> sendFiles(std::string_view message, const types::Files& files) const;
  asio::awaitable<Error> put(http::Header headers, std::string_view body) const;
};

}  // namespace brimlet::services::ntfy
