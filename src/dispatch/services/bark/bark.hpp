#pragma once
// Bark: pushes a notification to one iOS device through a Bark server's push endpoint,
// addressed with the device key.

#include <cstdint>
#include <optional>
#include <string>

#include "dispatch/format/format.hpp"
#include "dispatch/services/standard/http_service.hpp"
#include "lib/json.hpp"

namespace brimlet::services::bark {

struct Config final : types::EnumlessConfig {
  std::string Title;
  std::string Host;  // with the port, as written
  std::string Path;
  std::string DeviceKey;
  std::string Scheme;
  std::string Sound;
  std::int64_t Badge = 0;
  std::string Icon;
  std::string Group;
  std::string URL;
  std::string Category;
  std::string Copy;
  std::string Level;
  // Whether the URL's query set Level, which a level of the relay then leaves alone.
  bool levelInURL = false;

  url::URL GetURL() const override;
  Error SetURL(const url::URL& u) override;
  // The address of an endpoint below Path.
  std::string GetAPIURL(std::string_view endpoint) const;
};

constexpr auto FieldsOf(const Config*) {
  using format::Field;
  return format::Fields<Config>(
      Field("Title", &Config::Title, {.key = "title", .def = "", .desc = "Notification title, optionally set by the sender"}),
      Field("Host", &Config::Host, {.url = "host,port", .desc = "Server hostname and port"}),
      Field("Path", &Config::Path, {.url = "path", .def = "/", .desc = "Server path"}),
      Field("DeviceKey", &Config::DeviceKey, {.url = "password", .desc = "The key for each device"}),
      Field("Scheme", &Config::Scheme, {.key = "scheme", .def = "https", .desc = "Server protocol, http or https"}),
      Field("Sound", &Config::Sound,
            {.key = "sound", .def = "", .desc = "Value from https://github.com/Finb/Bark/tree/master/Sounds"}),
      Field("Badge", &Config::Badge, {.key = "badge", .def = "0", .desc = "The number displayed next to App icon"}),
      Field("Icon", &Config::Icon,
            {.key = "icon", .def = "", .desc = "An url to the icon, available only on iOS 15 or later"}),
      Field("Group", &Config::Group, {.key = "group", .def = "", .desc = "The group of the notification"}),
      Field("URL", &Config::URL, {.key = "url", .def = "", .desc = "Url that will jump when click notification"}),
      Field("Category", &Config::Category, {.key = "category", .def = "", .desc = "Reserved field, no use yet"}),
      Field("Copy", &Config::Copy, {.key = "copy", .def = "", .desc = "The value to be copied"}),
      Field("Level", &Config::Level,
            {.key = "level", .def = "", .desc = "Interruption level: active, timeSensitive or passive"}));
}

struct PushPayload {
  std::string Body;
  std::string DeviceKey;
  std::string Title;
  std::string Sound;
  std::optional<std::int64_t> Badge;
  std::string Icon;
  std::string Group;
  std::string URL;
  std::string Category;
  std::string Copy;
  std::string Level;
};
constexpr auto MembersOf(const PushPayload*) {
  using R = PushPayload;
  return std::tuple(json::Key("body", &R::Body),
                    json::Key("device_key", &R::DeviceKey),
                    json::Key("title", &R::Title),
                    json::OmitEmpty("sound", &R::Sound),
                    json::Key("badge", &R::Badge),
                    json::OmitEmpty("icon", &R::Icon),
                    json::OmitEmpty("group", &R::Group),
                    json::OmitEmpty("url", &R::URL),
                    json::OmitEmpty("category", &R::Category),
                    json::OmitEmpty("copy", &R::Copy),
                    json::OmitEmpty("level", &R::Level));
}

// The server's reply, for success and for errors.
struct apiResponse {
  std::int64_t Code = 0;
  std::string Message;
  std::int64_t Timestamp = 0;
};
constexpr auto MembersOf(const apiResponse*) {
  using R = apiResponse;
  return std::tuple(json::Key("code", &R::Code),
                    json::Key("message", &R::Message),
                    json::Key("timestamp", &R::Timestamp));
}

// The interruption level for a level of the relay: "passive" low, "active" normal, "timeSensitive" high.
std::string LevelFor(types::Priority level);

class Service final : public standard::HTTPService<Config> {
 public:
  asio::awaitable<Error> Send(std::string_view message, types::Params* params) override;

 private:
  asio::awaitable<Error> sendAPI(const Config& config, std::string_view message) const;
  // The level of params in the server's terms, unless the URL or a params entry sets Level.
  std::string levelOf(const types::Params* params) const;
};

}  // namespace brimlet::services::bark
