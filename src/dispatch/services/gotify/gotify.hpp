#pragma once
// Gotify: posts one JSON message (text, title, priority) to a self-hosted server,
// addressed with an application token, through a client of its own with a time limit.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dispatch/format/format.hpp"
#include "dispatch/services/standard/http_service.hpp"
#include "lib/jsonclient/jsonclient.hpp"
#include "lib/json.hpp"

namespace brimlet::services::gotify {

inline constexpr std::chrono::seconds kTimeout{10};

struct Config final : types::EnumlessConfig {
  std::string Token;
  std::string Host;  // with the port, as written
  std::string Path;  // with its trailing "/", or empty
  std::int64_t Priority = 0;
  // A fresh configuration carries the title that the metadata only documents elsewhere.
  std::string Title = "Brimlet notification";
  bool DisableTLS = false;
  // Whether the URL's query set Priority, which a level of the relay then leaves alone.
  bool priorityInURL = false;

  url::URL GetURL() const override;
  Error SetURL(const url::URL& u) override;
};

constexpr auto FieldsOf(const Config*) {
  using format::Field;
  return format::Fields<Config>(
      Field("Token", &Config::Token, {.url = "path2", .desc = "Application token"}),
      Field("Host", &Config::Host, {.url = "host,port", .desc = "Server hostname (and optionally port)"}),
      Field("Path", &Config::Path, {.url = "path1", .optional = "", .desc = "Server subpath"}),
      Field("Priority", &Config::Priority, {.key = "priority", .def = "0"}),
      Field("Title", &Config::Title, {.key = "title", .def = "Brimlet notification"}),
      Field("DisableTLS", &Config::DisableTLS, {.key = "disabletls", .def = "No"}));
}

struct messageRequest {
  std::string Message;
  std::string Title;
  std::int64_t Priority = 0;
};
constexpr auto MembersOf(const messageRequest*) {
  using R = messageRequest;
  return std::tuple(json::Key("message", &R::Message), json::Key("title", &R::Title), json::Key("priority", &R::Priority));
}

struct messageResponse {
  std::string Message;
  std::string Title;
  std::int64_t Priority = 0;
  std::uint64_t ID = 0;
  std::uint64_t AppID = 0;
  std::string Date;
};
constexpr auto MembersOf(const messageResponse*) {
  using R = messageResponse;
  return std::tuple(json::Key("message", &R::Message), json::Key("title", &R::Title),
                    json::Key("priority", &R::Priority), json::Key("id", &R::ID), json::Key("appid", &R::AppID),
                    json::Key("date", &R::Date));
}

// The server's JSON error reply, which is also the error a send returns.
struct errorResponse final : ErrorDetail {
  std::string Name;
  std::uint64_t Code = 0;
  std::string Description;

  std::string text() const override;
};
constexpr auto MembersOf(const errorResponse*) {
  using R = errorResponse;
  return std::tuple(json::Key("error", &R::Name), json::Key("errorCode", &R::Code),
                    json::Key("errorDescription", &R::Description));
}

// The message priority for a level of the relay: 2 low, 5 normal, 8 high.
std::int64_t PriorityFor(types::Priority level);

// 15 bytes, starting with "A", of letters, digits, ".", "-" and "_".
bool isTokenValid(std::string_view token);
// The message address; the token rides in its query.
Result<std::string> buildURL(const Config& config);

class Service final : public standard::HTTPService<Config> {
 public:
  asio::awaitable<Error> Initialize(const url::URL& configURL, types::LoggerPtr logger) override;
  asio::awaitable<Error> Send(std::string_view message, types::Params* params) override;
  const http::Client& GetHTTPClient() const { return httpClient_; }

 private:
  // The level of params in the server's terms, unless the URL or a params entry sets the priority.
  std::int64_t priorityOf(const types::Params* params) const;

  http::Client httpClient_ = client_;
  std::unique_ptr<jsonclient::Client> json_;
};

}  // namespace brimlet::services::gotify
