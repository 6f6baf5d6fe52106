#pragma once
// Discord: delivers a message to one channel through an incoming webhook, as embeds
// (one per line, or the text partitioned) in calls of up to ten, or as a raw JSON body.
// Files ride with the first call as multipart/form-data, the rest in calls of their own.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/format/format.hpp"
#include "dispatch/services/standard/http_service.hpp"
#include "lib/json.hpp"

namespace brimlet::services::discord {

inline constexpr types::MessageLimit limits{.ChunkSize = 2000, .TotalChunkSize = 6000, .ChunkCount = 10};
inline constexpr std::int64_t maxSearchRunes = 100;
inline constexpr std::string_view hookURL = "https://discord.com/api/webhooks";
inline constexpr std::size_t maxFilesPerCall = 10;
inline constexpr std::size_t maxFileBytesPerCall = 10 * types::kMB;

using Colors = std::array<std::uint64_t, types::kMessageLevelCount>;

struct Config final : types::EnumlessConfig {
  std::string WebhookID;
  std::string Token;
  std::string Title;
  std::string Username;
  std::string Avatar;
  std::uint64_t Color = 0;
  std::uint64_t ColorError = 0;
  std::uint64_t ColorWarn = 0;
  std::uint64_t ColorInfo = 0;
  std::uint64_t ColorDebug = 0;
  bool SplitLines = false;
  bool JSON = false;

  url::URL GetURL() const override;
  Error SetURL(const url::URL& u) override;
  // Indexed by MessageLevel.
  Colors LevelColors() const { return {Color, ColorDebug, ColorInfo, ColorWarn, ColorError}; }
};

constexpr auto FieldsOf(const Config*) {
  using format::Field;
  return format::Fields<Config>(
      Field("WebhookID", &Config::WebhookID, {.url = "host"}),
      Field("Token", &Config::Token, {.url = "user"}),
      Field("Title", &Config::Title, {.key = "title", .def = ""}),
      Field("Username", &Config::Username,
            {.key = "username", .def = "", .desc = "Override the webhook default username"}),
      Field("Avatar", &Config::Avatar,
            {.key = "avatar,avatarurl", .def = "", .desc = "Override the webhook default avatar with specified URL"}),
      Field("Color", &Config::Color,
            {.key = "color", .def = "0x50D9ff", .desc = "The color of the left border for plain messages", .base = "16"}),
      Field("ColorError", &Config::ColorError,
            {.key = "colorError", .def = "0xd60510", .desc = "The color of the left border for error messages", .base = "16"}),
      Field("ColorWarn", &Config::ColorWarn,
            {.key = "colorWarn", .def = "0xffc441", .desc = "The color of the left border for warning messages", .base = "16"}),
      Field("ColorInfo", &Config::ColorInfo,
            {.key = "colorInfo", .def = "0x2488ff", .desc = "The color of the left border for info messages", .base = "16"}),
      Field("ColorDebug", &Config::ColorDebug,
            {.key = "colorDebug", .def = "0x7b00ab", .desc = "The color of the left border for debug messages", .base = "16"}),
      Field("SplitLines", &Config::SplitLines,
            {.key = "splitLines", .def = "Yes", .desc = "Whether to send each line as a separate embedded item"}),
      Field("JSON", &Config::JSON,
            {.key = "json", .def = "No",
             .desc = "Whether to send the whole message as the JSON payload instead of using it as the 'content' field"}));
}

struct embedFooter {
  std::string Text;
  std::string IconURL;
};
constexpr auto MembersOf(const embedFooter*) {
  return std::tuple(json::Key("text", &embedFooter::Text), json::OmitEmpty("icon_url", &embedFooter::IconURL));
}

struct embedItem {
  std::string Title;
  std::string Content;
  std::string URL;
  std::string Timestamp;
  std::uint64_t Color = 0;
  std::optional<embedFooter> Footer;
};
constexpr auto MembersOf(const embedItem*) {
  using R = embedItem;
  return std::tuple(json::OmitEmpty("title", &R::Title),
                    json::OmitEmpty("description", &R::Content),
                    json::OmitEmpty("url", &R::URL),
                    json::OmitEmpty("timestamp", &R::Timestamp),
                    json::OmitEmpty("color", &R::Color),
                    json::Key("footer", &R::Footer));
}

struct WebhookPayload {
  std::vector<embedItem> Embeds;
  std::string Username;
  std::string AvatarURL;
};
constexpr auto MembersOf(const WebhookPayload*) {
  using R = WebhookPayload;
  return std::tuple(json::Key("embeds", &R::Embeds),
                    json::OmitEmpty("username", &R::Username),
                    json::OmitEmpty("avatar_url", &R::AvatarURL));
}

// The message of a call that carries files only: who it comes from, when configured.
struct FilesPayload {
  std::string Username;
  std::string AvatarURL;
};
constexpr auto MembersOf(const FilesPayload*) {
  return std::tuple(json::OmitEmpty("username", &FilesPayload::Username),
                    json::OmitEmpty("avatar_url", &FilesPayload::AvatarURL));
}

using Batch = std::vector<types::MessageItem>;
using FileGroup = std::vector<const types::File*>;

// The files in calls of at most maxFilesPerCall files and maxFileBytesPerCall bytes, in order.
std::vector<FileGroup> GroupFiles(const std::vector<const types::File*>& files);
// A raw JSON message with lines added to its "content" (the text itself when it is not an object).
std::string RawWithLines(std::string_view raw, const std::vector<std::string>& lines);

// Batches of items, one webhook call each: one item per line, or the text partitioned.
std::vector<Batch> CreateItemsFromPlain(std::string_view plain, bool splitLines);
Result<WebhookPayload> CreatePayloadFromItems(const Batch& items, std::string_view title, const Colors& colors);
// The webhook address: hookURL/WebhookID/Token.
std::string CreateAPIURLFromConfig(const Config& config);

class Service final : public standard::HTTPService<Config> {
 public:
  asio::awaitable<Error> Send(std::string_view message, types::Params* params) override;
  // The raw JSON form posts the message alone.
  bool SendsTitle(const url::URL& configURL) const override {
    auto config = configFor(configURL);
    return config && !config->JSON;
  }
  // Files go out with every configuration.
  bool SendsFiles(const url::URL& configURL) const override { return configFor(configURL) != nullptr; }
  // One webhook call with the items as they are; Params change this call only.
  asio::awaitable<Error> SendItems(const Batch& items, types::Params* params);

 private:
  // One webhook call of the items and the files; with no items, the files alone.
  asio::awaitable<Error> sendItems(const Batch& items, types::Params* params, const FileGroup& files);
  // One multipart webhook call: payload_json unless empty, then files[0]…
  asio::awaitable<Error> postFiles(std::string address, std::string payloadJSON, const FileGroup& files) const;
};

}  // namespace brimlet::services::discord
