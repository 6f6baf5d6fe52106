/*
 * Maps a bark URL to Config and back and sends one push. The URL's password holds the device key,
 * host and path locate the server, and query keys fill the other fields. Send merges params into
 * the config, picks the interruption level and posts a JSON payload to the push endpoint; a reply
 * whose code is not 200 counts as a failure.
 */
#include "dispatch/services/bark/bark.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace brimlet::services::bark {

Error Config::SetURL(const url::URL& u) {
  // A URL without userinfo leaves the key empty.
  DeviceKey = u.user ? u.user->password : "";
  Host = u.host;
  Path = u.path;
  const url::Values query = u.Query();
  // Recorded before ApplyQuery, so levelOf knows the URL fixed the level.
  levelInURL = format::NamesField<Config>(query.map(), "Level");
  return format::ApplyQuery(*this, query);
}

url::URL Config::GetURL() const {
  url::URL u;
  u.scheme = "bark";
  u.user = url::Userinfo::UserPassword("", DeviceKey);
  u.host = Host;
  u.path = Path;
  u.raw_query = format::QueryOf(*this);
  u.force_query = true;
  return u;
}

std::string Config::GetAPIURL(std::string_view endpoint) const {
  // Example: Path "bark" with endpoint "push" gives "/bark/push"; Path "/" or an empty Path gives
  // "/push".
  std::string path = text::HasPrefix(Path, "/") ? Path : "/" + Path;
  if (!text::HasSuffix(path, "/")) path += '/';
  path += endpoint;
  url::URL u;
  u.scheme = Scheme;
  u.host = Host;
  u.path = std::move(path);
  return u.String();
}

std::string LevelFor(types::Priority level) {
  switch (level) {
    case types::Priority::Low: return "passive";
    case types::Priority::High: return "timeSensitive";
    case types::Priority::Normal: break;
  }
  return "active";
}

asio::awaitable<Error> Service::Send(std::string_view message, types::Params* params) {
  if (Error err = updateConfig(params); !err.ok()) co_return err;
  Config c = config();
  // Set on a copy, so the chosen level does not stay in the service's config for later sends.
  c.Level = levelOf(params);
  if (Error err = co_await sendAPI(c, message); !err.ok()) co_return Error::Wrap("failed to send bark notification", err);
  co_return Error{};
}

std::string Service::levelOf(const types::Params* params) const {
  // The configured level wins when there are no params, no priority, a level set in the URL, or a
  // Level entry in params; otherwise the relay's priority goes through LevelFor.
  if (!params || !params->priority || config().levelInURL || format::NamesField<Config>(*params, "Level")) return config().Level;
  return LevelFor(*params->priority);
}

asio::awaitable<Error> Service::sendAPI(const Config& config, std::string_view message) const {
  PushPayload payload{
      .Body = std::string(message),
      .DeviceKey = config.DeviceKey,
      .Title = config.Title,
      .Sound = config.Sound,
      .Badge = config.Badge,
      .Icon = config.Icon,
      .Group = config.Group,
      .URL = config.URL,
      .Category = config.Category,
      .Copy = config.Copy,
      .Level = config.Level,
  };
  auto client = jsonClient();
  apiResponse reply;
  if (Error err = co_await client->Post(config.GetAPIURL("push"), json::ToJSON(payload), reply); !err.ok()) {
    apiResponse serverError;
    // An error body that reads as apiResponse gives the server's own message in place of the
    // transport error.
    if (client->ErrorResponse(err, serverError)) co_return Error::New("server response: " + serverError.Message);
    co_return err;
  }
  // A reply that arrives without error but carries a code other than 200 still fails.
  if (reply.Code != 200) co_return Error::New("unknown error");
  co_return Error{};
}

}  // namespace brimlet::services::bark
