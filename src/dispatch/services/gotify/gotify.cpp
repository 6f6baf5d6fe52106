/*
 * Sends a message as JSON to a Gotify server's message endpoint. SetURL splits the path into a
 * base path and a trailing token, and buildURL validates the token and joins both into the
 * address. Priority comes from params unless the config URL or params fix it. A failed call is
 * returned as the server's error when its body parses as one.
 */
#include "dispatch/services/gotify/gotify.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"

namespace brimlet::services::gotify {

Error Config::SetURL(const url::URL& u) {
  std::string_view path = u.path;
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // "/gotify/Aabc/" loses its trailing slash, and the last segment becomes the token: Path
  // "/gotify/", Token "Aabc". A lone "/Aabc" gives an empty Path.
  std::size_t tokenAt = path.rfind('/') + 1;  // 0 when there is no "/"
  Path = std::string(path.substr(0, tokenAt));
  if (Path == "/") Path.clear();
  Token = std::string(path.substr(tokenAt));
  Host = u.host;
  const url::Values query = u.Query();
  // Records whether the URL itself names Priority, and priorityOf honours that.
  priorityInURL = format::NamesField<Config>(query.map(), "Priority");
  return format::ApplyQuery(*this, query);
}

url::URL Config::GetURL() const {
  url::URL u;
  u.scheme = "gotify";
  u.host = Host;
  std::string path = Path + Token;
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  u.path = std::move(path);
  u.raw_query = format::QueryOf(*this);
  return u;
}

std::string errorResponse::text() const {
  return fmt::format("server respondend with {} ({}): {}", Name, Code, Description);
}

bool isTokenValid(std::string_view token) {
  constexpr std::string_view allowed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_";
  // Accepts exactly 15 characters that start with 'A' and use only letters, digits, '.', '-' and
  // '_'.
  return token.size() == 15 && token.front() == 'A' && token.find_first_not_of(allowed) == std::string_view::npos;
}

std::int64_t PriorityFor(types::Priority level) {
  switch (level) {
    case types::Priority::Low: return 2;
    case types::Priority::High: return 8;
    case types::Priority::Normal: break;
  }
  // Normal, and any value the cases miss, gives 5.
  return 5;
}

Result<std::string> buildURL(const Config& config) {
  if (!isTokenValid(config.Token)) return Fail("invalid gotify token");
  std::string_view path = config.Path;
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return fmt::format("{}://{}{}/message?token={}", config.DisableTLS ? "http" : "https", config.Host, path,
                     config.Token);
}

asio::awaitable<Error> Service::Initialize(const url::URL& configURL, types::LoggerPtr logger) {
  Error err = initConfig(configURL, std::move(logger), Defaults::Skip);
  // The client is built even when initConfig fails, and that error is returned afterwards.
  httpClient_ = client_.WithTimeout(kTimeout).WithoutProxy();
  json_ = jsonclient::NewWithHTTPClient(httpClient_);
  co_return err;
}

asio::awaitable<Error> Service::Send(std::string_view message, types::Params* params) {
  if (Error err = updateConfig(params); !err.ok()) Logf("Failed to update params: {}", err);
  auto address = buildURL(config());
  if (!address) co_return address.error();
  messageRequest request{.Message = std::string(message), .Title = config().Title, .Priority = priorityOf(params)};
  messageResponse reply;
  Error err = co_await json_->Post(*address, json::ToJSON(request), reply);
  if (err.ok()) co_return Error{};
  auto serverError = std::make_shared<errorResponse>();
  // A body that parses as a server error is returned as that error object.
  if (json_->ErrorResponse(err, *serverError)) co_return Error(std::move(serverError));
  co_return Error::New("failed to send notification to Gotify: " + err.text());
}

std::int64_t Service::priorityOf(const types::Params* params) const {
  // The configured priority wins when params carry none, or when the URL or params name the
  // Priority field. Otherwise the param's level is mapped.
  if (!params || !params->priority || config().priorityInURL || format::NamesField<Config>(*params, "Priority")) return config().Priority;
  return PriorityFor(*params->priority);
}

}  // namespace brimlet::services::gotify
