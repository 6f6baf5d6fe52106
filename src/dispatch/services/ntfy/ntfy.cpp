#include "dispatch/services/ntfy/ntfy.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace brimlet::services::ntfy {

const types::EnumFormatter& priorityVals::Enum() const {
  static const format::EnumFormatter formatter = format::CreateEnumFormatter(
      {"", "Min", "Low", "Default", "High", "Max"},
      {{"1", 1}, {"2", 2}, {"3", 3}, {"4", 4}, {"5", 5}, {"urgent", 5}});
  return formatter;
}

std::string String(priority p) { return Priority.Enum().Print(static_cast<std::int64_t>(p)); }

types::EnumMap Config::Enums() const { return {{"Priority", &ntfy::Priority.Enum()}}; }

Error Config::SetURL(const url::URL& u) {
  Password = u.user ? u.user->password : "";
  Username = u.user ? u.user->username : "";
  Host = u.host;
  Topic = u.path.starts_with('/') ? u.path.substr(1) : u.path;
  // A semicolon in a value (as between actions) would otherwise end the pair.
  std::string raw;
  for (char c : u.raw_query) {
    if (c == ';') raw += "%3b";
    else raw += c;
  }
  return format::ApplyQuery(*this, url::ParseQuery(raw));
}

url::URL Config::GetURL() const {
  url::URL u;
  u.scheme = "ntfy";
  u.user = url::Userinfo::UserPassword(Username, Password);
  u.host = Host;
  u.path = "/" + Topic;
  u.force_query = true;
  u.raw_query = format::QueryOf(*this);
  return u;
}

std::string Config::GetAPIURL() const {
  url::URL u;
  u.scheme = Scheme;
  u.host = Host;
  u.path = Topic.starts_with('/') ? Topic : "/" + Topic;
  if (!Password.empty()) u.user = url::Userinfo::UserPassword(Username, Password);
  return u.String();
}

std::string apiResponse::text() const {
  std::string out = fmt::format("server response: {} ({})", Message, Code);
  if (!Link.empty()) out += ", see: " + Link;
  return out;
}

asio::awaitable<Error> Service::Send(std::string_view message, types::Params* params) {
  if (!config_) co_return Error::New("service is not initialized");
  if (Error err = updateConfig(params); !err.ok()) co_return err;
  Error err = co_await sendAPI(std::string(message));
  if (!err.ok()) co_return Error::Wrap("failed to send ntfy notification", err);
  co_return Error{};
}

asio::awaitable<Error> Service::sendAPI(std::string message) const {
  const Config& c = config();
  auto client = jsonClient();
  http::Header& headers = client->Headers();
  headers.Del("Content-Type");
  headers.Set("User-Agent", std::string(userAgent));
  auto setNonEmpty = [&](std::string_view name, std::string value) {
    if (!value.empty()) headers.Set(name, std::move(value));
  };
  setNonEmpty("Title", c.Title);
  setNonEmpty("Priority", String(c.Priority));
  setNonEmpty("Tags", text::Join(c.Tags, ","));
  setNonEmpty("Delay", c.Delay);
  setNonEmpty("Actions", text::Join(c.Actions, ";"));
  setNonEmpty("Click", c.Click);
  setNonEmpty("Attach", c.Attach);
  setNonEmpty("X-Icon", c.Icon);
  setNonEmpty("Filename", c.Filename);
  setNonEmpty("Email", c.Email);
  if (!c.Cache) headers.Set("Cache", "no");
  if (!c.Firebase) headers.Set("Firebase", "no");

  const std::string address = c.GetAPIURL();
  const jsonclient::Request request = jsonclient::Request::Text(std::move(message));
  apiResponse reply;
  Error err = co_await client->Post(address, request, reply);
  if (err.ok()) co_return Error{};
  // A JSON error reply is the error; one that says nothing (as "{}") leaves the client's own.
  apiResponse serverErr;
  if (client->ErrorResponse(err, serverErr) && (!serverErr.Message.empty() || serverErr.Code != 0)) {
    co_return Error::Make<apiResponse>(serverErr);
  }
  co_return err;
}

}  // namespace brimlet::services::ntfy
