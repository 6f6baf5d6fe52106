#pragma once
// Pushover: one form-encoded POST to the public messages API carrying the application
// token, the user key, the devices, the text and optionally a title and a priority; with
// an image, the same fields and the image as one multipart/form-data POST.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/format/format.hpp"
#include "dispatch/services/standard/http_service.hpp"

namespace brimlet::services::pushover {

inline constexpr std::string_view hookURL = "https://api.pushover.net/1/messages.json";
inline constexpr std::size_t maxAttachmentBytes = 5 * types::kMB;

struct Config final : types::EnumlessConfig {
  std::string Token;
  std::string User;
  std::vector<std::string> Devices;
  std::int8_t Priority = 0;
  std::string Title;
  bool priorityInURL = false;  // the URL set a priority, which wins over a route's level

  url::URL GetURL() const override;
  Error SetURL(const url::URL& u) override;
};

constexpr auto FieldsOf(const Config*) {
  using format::Field;
  return format::Fields<Config>(
      Field("Token", &Config::Token, {.url = "pass", .desc = "API Token/Key"}),
      Field("User", &Config::User, {.url = "host", .desc = "User Key"}),
      Field("Devices", &Config::Devices, {.key = "devices", .optional = ""}),
      Field("Priority", &Config::Priority, {.key = "priority", .def = "0"}),
      Field("Title", &Config::Title, {.key = "title", .optional = ""}));
}

// The form of one request; title and priority only where they apply.
url::Values CreateForm(const Config& config, std::string_view device, std::string_view message);
// The first image, when it is small enough to attach, and the lines naming every other file.
types::FileChoice ChooseAttachment(const types::Files& files);

class Service final : public standard::HTTPService<Config> {
 public:
  asio::awaitable<Error> Initialize(const url::URL& configURL, types::LoggerPtr logger) override {
    co_return initConfig(configURL, std::move(logger), Defaults::Skip);
  }
  asio::awaitable<Error> Send(std::string_view message, types::Params* params) override;
  // The first image goes out as the attachment with every configuration.
  bool SendsFiles(const url::URL& configURL) const override { return configFor(configURL, Defaults::Skip) != nullptr; }

 private:
  // The form, and the image as its attachment unless null.
  asio::awaitable<Error> sendToDevice(std::string device, std::string_view message, const Config& config,
                                      const types::File* image = nullptr) const;
};

}  // namespace brimlet::services::pushover
