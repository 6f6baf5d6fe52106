#include "dispatch/services/slack/slack.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "base/immortal.hpp"
#include "base/text.hpp"

namespace brimlet::services::slack {

namespace {

const re2::RE2& tokenPattern() {
  static const Immortal<re2::RE2> pattern(
      "(?:(?P<type>xox.|hook)[-:]|:?)(?P<p1>[A-Z0-9]{9,})(?P<s1>[-/,])(?P<p2>[A-Z0-9]{9,})(?P<s2>[-/,])"
      "(?P<p3>[A-Za-z0-9]{24,})");
  return pattern.get();
}

}  // namespace

Error Token::SetFromProp(std::string_view propValue) {
  std::string type, p1, s1, p2, s2, p3;
  if (propValue.size() <= 2 || !re2::RE2::PartialMatch(propValue, tokenPattern(), &type, &p1, &s1, &p2, &s2, &p3)) {
    return Error::New(std::string(ErrorInvalidToken));
  }
  if (type.empty()) type = "hook";
  raw = type + ":" + p1 + "-" + p2 + "-" + p3;
  if (s1 != s2) return Error::New(std::string(ErrorMismatchedTokenSeparators));
  return {};
}

std::string Token::TypeIdentifier() const { return raw.substr(0, 4); }

std::string Token::parts() const { return raw.size() > 5 ? raw.substr(5) : std::string(); }

url::Userinfo Token::UserInfo() const { return url::Userinfo::UserPassword(TypeIdentifier(), parts()); }

std::string Token::WebhookURL() const {
  std::string path = parts();
  std::replace(path.begin(), path.end(), '-', '/');
  return "https://" + std::string(webhookHost) + "/services/" + path;
}

std::string Token::Authorization() const { return "Bearer " + TypeIdentifier() + "-" + parts(); }

Error Config::SetURL(const url::URL& u) {
  std::string token;
  if (u.path.size() < 2) {
    token = u.user ? u.user->String() : "";
    Channel = u.Hostname();
  } else {
    // A webhook address: the token parts in host and path, the bot name as user.
    token = u.Hostname() + u.path;
    Channel = "webhook";
    BotName = u.user ? u.user->username : "";
  }
  if (Error err = Token.SetFromProp(token); !err.ok()) return err;
  return format::ApplyQuery(*this, u.Query());
}

url::URL Config::GetURL() const {
  url::URL u;
  u.scheme = "slack";
  u.user = Token.UserInfo();
  u.host = Channel;
  u.raw_query = format::QueryOf(*this);
  return u;
}

MessagePayload CreateJSONPayload(const Config& config, std::string_view message) {
  MessagePayload payload;
  for (auto& line : text::Split(message, "\n")) {
    if (payload.Attachments.size() < maxAttachments) {
      payload.Attachments.push_back({.Text = std::move(line), .Color = config.Color});
    } else {
      payload.Attachments.back().Text += "\n" + line;
    }
  }
  // A message that ends in a line feed (or is empty) leaves no empty attachment behind.
  if (!payload.Attachments.empty() && payload.Attachments.back().Text.empty()) payload.Attachments.pop_back();
  payload.Text = config.Title;
  payload.BotName = config.BotName;
  payload.ThreadTS = config.ThreadTS;
  payload.SetIcon(config.Icon);
  if (config.Channel != "webhook") payload.Channel = config.Channel;
  return payload;
}

asio::awaitable<Error> Service::Send(std::string_view message, types::Params* params) {
  // Params change the stored configuration: they hold for later sends too.
  if (Error err = updateConfig(params); !err.ok()) co_return err;
  const MessagePayload payload = CreateJSONPayload(config(), message);
  Error err;
  if (config().Token.IsAPIToken()) {
    err = co_await sendAPI(payload);
  } else {
    err = co_await sendWebhook(payload);
  }
  if (!err.ok()) co_return Error::Wrap("failed to send slack notification", std::move(err));
  co_return Error{};
}

asio::awaitable<Error> Service::sendWebhook(const MessagePayload& payload) const {
  auto res = co_await postJSON(config().Token.WebhookURL(), json::ToJSON(payload));
  if (!res) co_return Error::Wrap("failed to invoke webhook", res.error());
  // A reply cut short says nothing about the delivery.
  if (!res->body_error.ok()) co_return Error::Wrap("failed to invoke webhook", res->body_error);
  if (!res->body.empty()) {
    if (res->body == "ok") co_return Error{};
    co_return Error::New("webhook response: " + res->body);
  }
  if (res->status_code == 200) co_return Error{};
  co_return Error::New("webhook status: " + res->status);
}

asio::awaitable<Error> Service::sendAPI(const MessagePayload& payload) const {
  auto client = jsonClient();
  client->Headers().Set("Authorization", config().Token.Authorization());
  APIResponse response;
  if (Error err = co_await client->Post(apiPostMessageURL, json::ToJSON(payload), response); !err.ok()) co_return err;
  if (!response.Ok) {
    if (!response.Error.empty()) co_return Error::New("api response: " + response.Error);
    co_return Error::New("unknown error");
  }
  if (!response.Warning.empty()) Logf("Slack API warning: {}", text::Quote(response.Warning));
  co_return Error{};
}

}  // namespace brimlet::services::slack
