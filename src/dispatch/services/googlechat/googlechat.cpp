/*
 * Posts the message as the "text" member of a JSON object to the Google Chat webhook that the
 * configuration URL describes.
 */
#include "dispatch/services/googlechat/googlechat.hpp"

#include "lib/json.hpp"

namespace brimlet::services::googlechat {

Error Config::SetURL(const url::URL& u) {
  Host = u.host;
  Path = u.path;
  url::Values query = u.Query();
  Key = query.Get("key");
  Token = query.Get("token");
  // Only the key is required; an empty token is accepted.
  if (Key.empty()) return Error::New("missing field 'key'");
  return {};
}

url::URL Config::GetURL() const {
  url::URL u;
  u.scheme = "googlechat";
  u.host = Host;
  u.path = Path;
  url::Values query;
  query.Set("key", Key);
  // The token is written even when empty.
  query.Set("token", Token);
  u.raw_query = query.Encode();
  return u;
}

url::URL getAPIURL(const Config& config) {
  // Reusing GetURL carries the host, path, key and token into the address.
  url::URL u = config.GetURL();
  u.scheme = "https";
  return u;
}

asio::awaitable<Error> Service::Send(std::string_view message, types::Params*) {
  // Params are ignored.
  auto res = co_await standard::postJSONOn(client_.StatusOnly(), getAPIURL(config()).String(),
                                           json::Value::MakeObject().Set("text", message));
  if (!res) co_return Error::New("failed to send notification to Google Chat: " + res.error().text());
  // Any 2xx status is success.
  if (res->status_code < 200 || res->status_code > 299) {
    co_return Errorf("Google Chat API notification returned {} HTTP status code", res->status_code);
  }
  co_return Error{};
}

}  // namespace brimlet::services::googlechat
