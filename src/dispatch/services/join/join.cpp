/*
 * Reads and writes the Join configuration URL and sends one push to all configured devices at
 * once. SetURL takes the API key from the URL's password and records whether the query named
 * Priority. GetURL writes the devices and that priority explicitly, so a URL that is read back
 * gives the same configuration. Send resolves title, icon and priority from params or the
 * configuration and hands them to sendToDevices. sendToDevices encodes everything into the query
 * of a POST with an empty body and accepts only status 200.
 */
#include "dispatch/services/join/join.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace brimlet::services::join {

Error Config::SetURL(const url::URL& u) {
  APIKey = u.user ? u.user->password : "";
  const url::Values query = u.Query();
  // This is read from the raw query before ApplyQuery, because afterwards a Priority of 0 from the
  // URL cannot be told apart from the default.
  priorityInURL = format::NamesField<Config>(query.map(), "Priority");
  if (Error err = format::ApplyQuery(*this, query); !err.ok()) return err;
  if (Devices.empty()) return Error::New("devices missing from config URL");
  if (APIKey.empty()) return Error::New("API key missing from config URL");
  return {};
}

url::URL Config::GetURL() const {
  url::URL u;
  u.scheme = "join";
  // The user name "Token" is fixed; SetURL reads only the password.
  u.user = url::Userinfo::UserPassword("Token", APIKey);
  u.host = "join";
  // Parsed back into values so that the devices and priority entries can be set over whatever
  // QueryOf printed.
  url::Values query = url::ParseQuery(format::QueryOf(*this));
  // One empty device prints as the empty default and would be left out, failing the read-back.
  if (!Devices.empty()) query.Set("devices", text::Join(Devices, ","));
  // Written even at the default, so that the read-back still holds the URL's own setting.
  if (priorityInURL) query.Set("priority", std::to_string(Priority));
  u.raw_query = query.Encode();
  u.force_query = true;
  return u;
}

url::Values CreateQuery(std::string_view apiKey, std::string_view devices, std::string_view message,
                        std::string_view title, std::string_view icon, std::optional<std::int64_t> priority) {
  url::Values query;
  query.Set("deviceIds", std::string(devices));
  query.Set("apikey", std::string(apiKey));
  query.Set("text", std::string(message));
  // An empty title or icon is left out entirely rather than sent as an empty parameter, and a
  // missing priority is left out as well.
  if (!title.empty()) query.Set("title", std::string(title));
  if (!icon.empty()) query.Set("icon", std::string(icon));
  if (priority) query.Set("priority", std::to_string(*priority));
  return query;
}

// Normal, and any value outside the three named ones, falls through to 0.
std::int64_t PriorityFor(types::Priority level) {
  switch (level) {
    case types::Priority::Low: return -1;
    case types::Priority::High: return 2;
    case types::Priority::Normal: break;
  }
  return 0;
}

asio::awaitable<Error> Service::Send(std::string_view message, types::Params* params) {
  // Two entries are read directly; present but empty still overrides.
  auto fromParams = [params](const std::string& key, const std::string& configured) {
    if (params) {
      if (auto it = params->find(key); it != params->end()) return it->second;
    }
    return configured;
  };
  std::string title = fromParams("title", config().Title);
  std::string icon = fromParams("icon", config().Icon);
  std::optional<std::int64_t> priority;
  // A priority written in the URL wins over the relay's level; with neither, no priority is sent.
  // Example: level High and no URL priority sends priority=2.
  if (config().priorityInURL) priority = config().Priority;
  else if (params && params->priority) priority = PriorityFor(*params->priority);
  // All devices go in one request as a comma-joined deviceIds value; devices a and b become "a,b".
  co_return co_await sendToDevices(text::Join(config().Devices, ","), message, title, icon, priority);
}

asio::awaitable<Error> Service::sendToDevices(std::string devices, std::string_view message, std::string_view title,
                                              std::string_view icon, std::optional<std::int64_t> priority) const {
  std::string address =
      std::string(hookURL) + "?" + CreateQuery(config().APIKey, devices, message, title, icon, priority).Encode();
  // The body is empty; every parameter, the API key included, travels in the address query.
  auto res = co_await client_.StatusOnly().Post(std::move(address), "text/plain", "");
  if (!res) co_return res.error();
  // Only exactly 200 counts as success; the error quotes both the devices and the status text.
  if (res->status_code != 200) {
    co_return Error::New("failed to send notification to join devices " + text::Quote(devices) +
                         ", response status " + text::Quote(res->status));
  }
  co_return Error{};
}

}  // namespace brimlet::services::join
