#include "dispatch/services/opsgenie/opsgenie.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"

namespace brimlet::services::opsgenie {

bool isOpsGenieID(std::string_view s) {
  // Example: "0a1b2c3d-0000-1111-2222-333344445555" matches. Upper-case letters, a missing hyphen
  // or any trailing character fail; the last is caught by the final length check.
  static constexpr std::size_t groups[] = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t g = 0; g < std::size(groups); ++g) {
    if (g > 0) {
      if (at >= s.size() || s[at] != '-') return false;
      ++at;
    }
    for (std::size_t i = 0; i < groups[g]; ++i, ++at) {
      if (at >= s.size()) return false;
      char c = s[at];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
  }
  return at == s.size();
}

Error Entity::SetFromProp(std::string_view propValue) {
  // Example: "team:ops" sets Name "ops" and "user:oncall" sets Username "oncall", while "a:b:c" or
  // "ops" fail the count check. An id in the hexadecimal form goes to ID whatever the type, so
  // other types are accepted only with such ids.
  auto pieces = text::Split(propValue, ":");
  if (pieces.size() != 2) {
    return Error::New("invalid entity, should have two elments separated by colon: " + text::Quote(propValue));
  }
  Type = pieces[0];
  const std::string& id = pieces[1];
  if (isOpsGenieID(id)) {
    ID = id;
  } else if (Type == "team") {
    Name = id;
  } else if (Type == "user") {
    Username = id;
  } else {
    return Error::New("invalid entity, unexpected entity type: " + text::Quote(Type));
  }
  return {};
}

Result<std::string> Entity::GetPropValue() const {
  // ID wins over Name, and Name over Username; SetFromProp fills just one of them.
  const std::string& id = !ID.empty() ? ID : !Name.empty() ? Name : Username;
  if (id.empty()) return Fail("invalid entity, should have either ID, name or username");
  return Type + ":" + id;
}

Error Config::SetURL(const url::URL& u) {
  Host = u.Hostname();
  // Nothing to take the key from; the key itself may be empty ("/").
  if (u.path.empty()) return Error::New("API key missing from config URL");
  APIKey = u.path.substr(1);
  if (std::string port = u.Port(); !port.empty()) {
    // The port is read as decimal and limited to 16 bits, so a port above 65535 is refused rather
    // than wrapped. Without a port, 443 is used.
    auto n = format::ParseUintBase(port, 10, 16);
    if (!n) return n.error();
    Port = static_cast<std::uint16_t>(*n);
  } else {
    Port = 443;
  }
  const url::Values query = u.Query();
  priorityInURL = format::NamesField<Config>(query.map(), "Priority");
  return format::ApplyQuery(*this, query);
}

url::URL Config::GetURL() const {
  url::URL u;
  u.scheme = "opsgenie";
  // A Port of 0 leaves the port out of the host.
  u.host = Port != 0 ? url::JoinHostPort(Host, std::to_string(Port)) : Host;
  u.path = "/" + APIKey;
  u.raw_query = format::QueryOf(*this);
  return u;
}

std::string PriorityFor(types::Priority level) {
  switch (level) {
    case types::Priority::Low: return "P5";
    case types::Priority::High: return "P1";
    case types::Priority::Normal: break;
  }
  return "P3";
}

std::string alertsURL(const Config& config) {
  return "https://" + url::JoinHostPort(config.Host, std::to_string(config.Port)) + "/v2/alerts";
}

asio::awaitable<Error> Service::Initialize(const url::URL& configURL, types::LoggerPtr logger) {
  co_return initConfig(configURL, std::move(logger), Defaults::Skip);
}

Result<AlertPayload> Service::newAlertPayload(std::string_view message, const types::Params* params) const {
  auto [c, err] = configWith(params);
  if (!err.ok()) return Fail(std::move(err));
  // A relay level fills Priority only when neither the URL query nor these params named Priority.
  if (params && params->priority && !c.priorityInURL && !format::NamesField<Config>(*params, "Priority")) {
    c.Priority = PriorityFor(*params->priority);
  }
  std::string title = c.Title;
  std::string body(message);
  // Example with no Title: a 40-byte message becomes the alert message and the body empties. A
  // 200-byte message gives its first 130 bytes as the message and all 200 as the description.
  if (title.empty()) {
    if (message.size() > maxMessageLength) {
      title = message.substr(0, maxMessageLength);
    } else {
      title = std::move(body);
      body.clear();
    }
  }
  // The newline separates the text from the configured Description only when both are present.
  if (!c.Description.empty() && !body.empty()) body += '\n';
  AlertPayload payload;
  static_cast<AlertFields&>(payload) = c;
  payload.Message = std::move(title);
  payload.Description = body + c.Description;
  return payload;
}

asio::awaitable<Error> Service::Send(std::string_view message, types::Params* params) {
  std::string address = alertsURL(config());
  auto payload = newAlertPayload(message, params);
  if (!payload) co_return payload.error();
  co_return co_await sendAlert(std::move(address), config().APIKey, *payload);
}

asio::awaitable<Error> Service::sendAlert(std::string address, const std::string& apiKey,
                                          const AlertPayload& payload) const {
  auto body = json::Write(json::ToJSON(payload));
  if (!body) co_return body.error();
  auto req = http::NewRequest("POST", address, std::move(*body));
  if (!req) co_return req.error();
  req->header.Set("Authorization", "GenieKey " + apiKey);
  req->header.Set("Content-Type", "application/json");
  auto res = co_await client_.Do(std::move(*req));
  if (!res) co_return Error::New("failed to send notification to OpsGenie: " + res.error().text());
  // Any 2xx status is success. Otherwise the error carries the status and either the body or the
  // reason it could not be read.
  if (res->status_code >= 200 && res->status_code <= 299) co_return Error{};
  if (!res->body_error.ok()) {
    co_return Errorf("OpsGenie notification returned {} HTTP status code. Cannot read body: {}", res->status_code,
                     res->body_error.text());
  }
  co_return Errorf("OpsGenie notification returned {} HTTP status code: {}", res->status_code, res->body);
}

}  // namespace brimlet::services::opsgenie
