#include "dispatch/services/mattermost/mattermost.hpp"

#include "base/text.hpp"

namespace brimlet::services::mattermost {

Error Config::SetURL(const url::URL& u) {
  Host = u.Hostname();
  // A bare host or "/" leaves no token to read, so such a URL is refused before the query is
  // applied.
  if (u.path.empty() || u.path == "/") {
    return Error::New(
        "the apiURL does not include enough arguments, either provide 1 or 3 arguments (they may be empty)");
  }
  UserName = u.user ? u.user->username : "";
  if (Error err = format::ApplyQuery(*this, u.Query()); !err.ok()) return err;
  // Example: path "/abc/town" splits into "abc" and "town", giving Token "abc" and Channel "town".
  // With "/abc" or "/abc/", Channel keeps whatever value it already had.
  auto pieces = text::Split(std::string_view(u.path).substr(1), "/");
  Token = pieces[0];
  if (pieces.size() > 1 && !pieces[1].empty()) Channel = pieces[1];
  return {};
}

url::URL Config::GetURL() const {
  url::URL u;
  u.scheme = "mattermost";
  if (!UserName.empty()) u.user = url::Userinfo::User(UserName);
  u.host = Host;
  u.path = "/" + Token;
  if (!Channel.empty()) u.path += "/" + Channel;
  u.raw_query = format::QueryOf(*this);
  return u;
}

std::string buildURL(const Config& config) {
  url::URL u;
  u.scheme = "https";
  u.host = config.Host;
  u.path = "/hooks/" + config.Token;
  return u.String();
}

JSON CreateJSONPayload(const Config& config, std::string_view message) {
  JSON payload;
  payload.Text = message;
  payload.UserName = config.UserName;
  payload.Channel = config.Channel;
  payload.SetIcon(config.Icon);
  return payload;
}

asio::awaitable<Error> Service::Initialize(const url::URL& configURL, types::LoggerPtr logger) {
  co_return initConfig(configURL, std::move(logger), Defaults::Skip);
}

asio::awaitable<Error> Service::Send(std::string_view message, types::Params* params) {
  // The address comes from the configuration as it was before these params.
  const std::string address = buildURL(config());
  if (Error err = updateConfig(params); !err.ok()) co_return err;
  auto res = co_await standard::postJSONOn(client_.StatusOnly(), address, json::ToJSON(CreateJSONPayload(config(), message)));
  if (!res) co_return res.error();
  // Only status 200 counts as delivered; any other code, including other 2xx codes, becomes an
  // error carrying the status text.
  if (res->status_code != 200) {
    co_return Error::New("failed to send notification to service, response status code " + res->status);
  }
  co_return Error{};
}

}  // namespace brimlet::services::mattermost
