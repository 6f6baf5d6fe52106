#include "dispatch/services/zulip/zulip.hpp"

#include "base/text.hpp"

namespace brimlet::services::zulip {

Error Config::SetURL(const url::URL& u) {
  BotMail = u.user ? u.user->username : "";
  if (BotMail.empty()) return Error::New("missing Bot mail address");
  if (!u.user->password_set) return Error::New("missing API key");
  BotKey = u.user->password;
  Host = u.Hostname();
  if (Host.empty()) return Error::New("missing Zulip host");
  url::Values query = u.Query();
  Stream = query.Get("stream");
  Topic = query.Get("topic");
  return {};
}

url::URL Config::GetURL() const {
  url::URL u;
  u.scheme = "zulip";
  u.user = url::Userinfo::UserPassword(BotMail, BotKey);
  u.host = Host;
  url::Values query;
  if (!Stream.empty()) query.Set("stream", Stream);
  if (!Topic.empty()) query.Set("topic", Topic);
  u.raw_query = query.Encode();
  return u;
}

url::URL getAPIURL(const Config& config) {
  url::URL u;
  u.scheme = "https";
  u.user = url::Userinfo::UserPassword(config.BotMail, config.BotKey);
  u.host = config.Host;
  u.path = "/api/v1/messages";
  return u;
}

url::Values CreatePayload(const Config& config, std::string_view message) {
  url::Values form;
  form.Set("type", "stream");
  form.Set("to", config.Stream);
  form.Set("content", std::string(message));
  if (!config.Topic.empty()) form.Set("topic", config.Topic);
  return form;
}

asio::awaitable<Error> Service::Send(std::string_view message, types::Params* params) {
  Config config = this->config();
  if (params) {
    if (auto it = params->find("stream"); it != params->end()) config.Stream = it->second;
    if (auto it = params->find("topic"); it != params->end()) config.Topic = it->second;
  }
  if (std::size_t n = text::Runes(config.Topic).size(); n > topicMaxLength) {
    co_return Errorf("topic exceeds max length ({} characters): was {} characters", topicMaxLength, n);
  }
  if (message.size() > contentMaxSize) {
    co_return Errorf("message exceeds max size ({} bytes): was {} bytes", contentMaxSize, message.size());
  }
  auto res =
      co_await standard::postFormOn(client_.StatusOnly(), getAPIURL(config).String(), CreatePayload(config, message));
  if (!res) co_return Error::New("failed to send zulip message: " + res.error().text());
  if (res->status_code != 200) co_return Error::New("failed to send zulip message: response status code " + res->status);
  co_return Error{};
}

}  // namespace brimlet::services::zulip
