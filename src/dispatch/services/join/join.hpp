#pragma once
// Join: one POST to the public push API whose parameters (API key, devices, text,
// optional title, icon and priority) all travel in the query of the address; the body is empty.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/format/format.hpp"
#include "dispatch/services/standard/http_service.hpp"

namespace brimlet::services::join {

inline constexpr std::string_view hookURL = "https://joinjoaomgcd.appspot.com/_ah/api/messaging/v1/sendPush";

struct Config final : types::EnumlessConfig {
  std::string APIKey;
  std::vector<std::string> Devices;
  std::string Title;
  std::string Icon;
  std::int64_t Priority = 0;
  // Whether the URL's query set Priority, which is then sent and a level of the relay left alone.
  bool priorityInURL = false;

  url::URL GetURL() const override;
  Error SetURL(const url::URL& u) override;
};

constexpr auto FieldsOf(const Config*) {
  using format::Field;
  return format::Fields<Config>(
      Field("APIKey", &Config::APIKey, {.url = "pass"}),
      Field("Devices", &Config::Devices, {.key = "devices", .desc = "Comma separated list of device IDs"}),
      Field("Title", &Config::Title, {.key = "title", .optional = "", .desc = "If set creates a notification"}),
      Field("Icon", &Config::Icon, {.key = "icon", .optional = "", .desc = "Icon URL"}),
      Field("Priority", &Config::Priority,
            {.key = "priority", .def = "0", .desc = "Notification priority, from -2 (lowest) to 2 (highest)"}));
}

// The query of one request; title, icon and priority only when set.
url::Values CreateQuery(std::string_view apiKey, std::string_view devices, std::string_view message,
                        std::string_view title, std::string_view icon,
                        std::optional<std::int64_t> priority = std::nullopt);
// The notification priority for a level of the relay: -1 low, 0 normal, 2 high.
std::int64_t PriorityFor(types::Priority level);

class Service final : public standard::HTTPService<Config> {
 public:
  asio::awaitable<Error> Initialize(const url::URL& configURL, types::LoggerPtr logger) override {
    co_return initConfig(configURL, std::move(logger), Defaults::Skip);
  }
  asio::awaitable<Error> Send(std::string_view message, types::Params* params) override;

 private:
  asio::awaitable<Error> sendToDevices(std::string devices, std::string_view message, std::string_view title,
                                       std::string_view icon, std::optional<std::int64_t> priority) const;
};

}  // namespace brimlet::services::join
