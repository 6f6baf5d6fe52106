/*
 * Posts a message to a Rocket.Chat incoming webhook. SetURL reads the host, the port, the user
 * name and the path "/TokenA/TokenB[/channel]". buildURL turns these into an https hook address,
 * and Send posts a JSON payload whose username and channel the params can replace.
 */
#include "dispatch/services/rocketchat/rocketchat.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace brimlet::services::rocketchat {

Error Config::SetURL(const url::URL& u) {
  // The leading "/" gives an empty first piece, so the tokens are at indices 1 and 2 and a
  // channel, if any, is at index 3.
  auto pieces = text::Split(u.path, "/");
  if (pieces.size() < 3) return Error::New("the apiURL does not include enough arguments");
  UserName = u.user ? u.user->username : "";
  Host = u.Hostname();
  Port = u.Port();
  TokenA = pieces[1];
  TokenB = pieces[2];
  if (pieces.size() > 3) {
    // A fragment wins: "/a/b/#general" splits into four pieces with an empty last one, and the
    // channel becomes "#general".
    if (!u.fragment.empty()) {
      Channel = "#" + u.fragment;
    } else if (text::HasPrefix(pieces[3], "@")) {
      Channel = pieces[3];  // a direct message to a user
    } else {
      Channel = "#" + pieces[3];
    }
  }
  return {};
}

url::URL Config::GetURL() const {
  url::URL u;
  u.scheme = "rocketchat";
  // The colon stays even without a port.
  u.host = url::JoinHostPort(Host, Port);
  u.path = "/" + TokenA + "/" + TokenB;
  return u;
}

std::string buildURL(const Config& config) {
  url::URL u;
  u.scheme = "https";
  // The port is added only when it is set: "chat.example:3000" or just "chat.example".
  u.host = config.Port.empty() ? config.Host : url::JoinHostPort(config.Host, config.Port);
  u.path = "/hooks/" + config.TokenA + "/" + config.TokenB;
  return u.String();
}

JSON CreateJSONPayload(const Config& config, std::string_view message, const types::Params* params) {
  JSON payload{std::string(message), config.UserName, config.Channel};
  if (params) {
    // The params replace the configured values even when they are empty, and an empty value is
    // then left out of the JSON.
    if (auto it = params->find("username"); it != params->end()) payload.UserName = it->second;
    if (auto it = params->find("channel"); it != params->end()) payload.Channel = it->second;
  }
  return payload;
}

asio::awaitable<Error> Service::Send(std::string_view message, types::Params* params) {
  const Config& c = config();
  auto res = co_await postJSON(buildURL(c), json::ToJSON(CreateJSONPayload(c, message, params)));
  if (!res) {
    co_return Error::WithCause(
        fmt::format("Error while posting to URL: {}\nHOST: {}\nPORT: {}", res.error().text(), c.Host, c.Port),
        res.error());
  }
  // Any status other than 200 is an error, and the error includes the reply body.
  if (res->status_code != 200) co_return Errorf("notification failed: {} {}", res->status_code, res->body);
  co_return Error{};
}

}  // namespace brimlet::services::rocketchat
