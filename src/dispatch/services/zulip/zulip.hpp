#pragma once
// Zulip: posts the message to a stream of a Zulip server as a bot, through the
// server's message API as a form-encoded POST with Basic authentication. Files are
// uploaded to the server first and linked from the message.

#include <memory>
#include <string>

#include "dispatch/format/format.hpp"
#include "dispatch/services/standard/http_service.hpp"

namespace brimlet::services::zulip {

inline constexpr std::size_t topicMaxLength = 60;     // characters
inline constexpr std::size_t contentMaxSize = 10000;  // bytes
// Larger files are named in the text instead.
inline constexpr std::size_t maxFileSize = 25 * types::kMB;

struct Config final : types::EnumlessConfig {
  std::string BotMail;
  std::string BotKey;
  std::string Host;
  std::string Stream;
  std::string Topic;

  url::URL GetURL() const override;
  Error SetURL(const url::URL& u) override;
};

constexpr auto FieldsOf(const Config*) {
  return format::Fields<Config>(
      format::Field("BotMail", &Config::BotMail, {.url = "user", .desc = "Bot e-mail address"}),
      format::Field("BotKey", &Config::BotKey, {.url = "pass", .desc = "API Key"}),
      format::Field("Host", &Config::Host, {.url = "host,port", .desc = "API server hostname"}),
      format::Field("Stream", &Config::Stream, {.key = "stream", .optional = "", .desc = "Target stream name"}),
      format::Field("Topic", &Config::Topic, {.key = "topic,title", .def = ""}));
}

// The form fields of one message, encoded in alphabetical order.
url::Values CreatePayload(const Config& config, std::string_view message);

// "[name](uri)", brackets in the name escaped: the link to an uploaded file in the message.
std::string FileLink(std::string_view name, std::string_view uri);

class Service final : public standard::HTTPService<Config> {
 public:
  asio::awaitable<Error> Send(std::string_view message, types::Params* params) override;
  bool SendsFiles(const url::URL&) const override { return true; }

 private:
  // The text to post: the message, the files it does not send named, a link to each it uploads.
  asio::awaitable<Result<std::string>> contentOf(const Config& config, std::string_view message,
                                                 const types::Params* params) const;
  // The address the server gives the uploaded file.
  asio::awaitable<Result<std::string>> upload(const Config& config, const types::File& file) const;
};

// https://BotMail:BotKey@Host/api/v1/messages
url::URL getAPIURL(const Config& config);
// https://BotMail:BotKey@Host/api/v1/user_uploads
url::URL getUploadURL(const Config& config);

}  // namespace brimlet::services::zulip
