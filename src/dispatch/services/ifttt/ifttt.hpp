#pragma once
// IFTTT: triggers one or more webhook events, each with the same three values; the
// message goes into one of them and the title optionally into another.

#include <cstdint>
#include <string>
#include <vector>

#include "dispatch/format/format.hpp"
#include "dispatch/services/standard/http_service.hpp"

namespace brimlet::services::ifttt {

inline constexpr std::string_view apiURLPrefix = "https://maker.ifttt.com/trigger/";

struct Config final : types::EnumlessConfig {
  std::string WebHookID;
  std::vector<std::string> Events;
  std::string Value1;
  std::string Value2;
  std::string Value3;
  std::uint8_t UseMessageAsValue = 2;
  std::uint8_t UseTitleAsValue = 0;
  std::string Title;

  url::URL GetURL() const override;
  Error SetURL(const url::URL& u) override;
  // The two value selectors: the message in 1 to 3, the title in 0 to 3, never the same one.
  Error checkSelectors() const;
};

constexpr auto FieldsOf(const Config*) {
  using format::Field;
  return format::Fields<Config>(
      Field("WebHookID", &Config::WebHookID, {.url = "host"}),
      Field("Events", &Config::Events, {.key = "events"}),
      Field("Value1", &Config::Value1, {.key = "value1", .optional = ""}),
      Field("Value2", &Config::Value2, {.key = "value2", .optional = ""}),
      Field("Value3", &Config::Value3, {.key = "value3", .optional = ""}),
      Field("UseMessageAsValue", &Config::UseMessageAsValue,
            {.key = "messagevalue", .def = "2", .desc = "Sets the corresponding value field to the notification message"}),
      Field("UseTitleAsValue", &Config::UseTitleAsValue,
            {.key = "titlevalue", .def = "0", .desc = "Sets the corresponding value field to the notification title"}),
      Field("Title", &Config::Title, {.key = "title", .def = "", .desc = "Notification title, optionally set by the sender"}));
}

// The compact JSON body {"value1","value2","value3"}: the configured values, replaced by the
// params "value1" to "value3", then by the message and the title where the selectors say.
Result<std::string> createJSONToSend(const Config& config, std::string_view message, const types::Params* params);
// https://maker.ifttt.com/trigger/<event>/with/key/<WebHookID>
std::string createAPIURLForEvent(const Config& config, std::string_view event);

class Service final : public standard::HTTPService<Config> {
 public:
  asio::awaitable<Error> Initialize(const url::URL& configURL, types::LoggerPtr logger) override;
  asio::awaitable<Error> Send(std::string_view message, types::Params* params) override;
  // The title goes out only in the value that titlevalue selects.
  bool SendsTitle(const url::URL& configURL) const override {
    auto config = configFor(configURL, Defaults::Skip);
    return config && config->UseTitleAsValue != 0;
  }

 private:
  asio::awaitable<Error> doSend(std::string body, std::string address) const;
};

}  // namespace brimlet::services::ifttt
