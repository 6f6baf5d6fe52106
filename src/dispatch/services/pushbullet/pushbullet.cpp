#include "dispatch/services/pushbullet/pushbullet.hpp"

#include <re2/re2.h>

#include "base/immortal.hpp"
#include "base/text.hpp"

namespace brimlet::services::pushbullet {

namespace {

// Any byte is one character, as "." of the pattern sees it.
const RE2& emailPattern() {
  static const Immortal<RE2> pattern(R"(.*@.*\..*)", RE2::Latin1);
  return pattern.get();
}

}  // namespace

Error validateToken(std::string_view token) {
  if (token.size() != 34) return Error::New(std::string(ErrorTokenIncorrectSize));
  return {};
}

Error Config::SetURL(const url::URL& u) {
  std::string path = u.path;
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  // A channel written as "#name" comes back from the parser as the fragment.
  if (!u.fragment.empty()) path += "/#" + u.fragment;
  std::string token = u.Hostname();
  if (Error err = validateToken(token); !err.ok()) return err;
  Token = std::move(token);
  Targets = text::Split(path, "/");
  return format::ApplyQuery(*this, u.Query());
}

url::URL Config::GetURL() const {
  url::URL u;
  u.scheme = "pushbullet";
  u.host = Token;
  u.path = "/" + text::Join(Targets, "/");
  url::Values query = url::ParseQuery(format::QueryOf(*this));
  // Reading a URL does not apply the declared default, so a title equal to it is written too.
  query.Set("title", Title);
  u.raw_query = query.Encode();
  return u;
}

PushRequest NewNotePush(std::string_view message, std::string_view title) {
  return PushRequest{.Type = "note", .Title = std::string(title), .Body = std::string(message)};
}

void PushRequest::SetTarget(std::string_view target) {
  if (RE2::PartialMatch(target, emailPattern())) {
    Email = target;
  } else if (!target.empty() && target.front() == '#') {
    ChannelTag = target.substr(1);
  } else {
    DeviceIden = target;
  }
}

asio::awaitable<Error> Service::Initialize(const url::URL& configURL, types::LoggerPtr logger) {
  if (Error err = initConfig(configURL, std::move(logger), Defaults::Skip); !err.ok()) co_return err;
  client = jsonClient();
  client->Headers().Set("Access-Token", config().Token);
  co_return Error{};
}

asio::awaitable<Error> Service::Send(std::string_view message, types::Params* params) {
  auto [config, paramsErr] = configWith(params);
  if (!paramsErr.ok()) co_return paramsErr;
  for (const auto& target : config.Targets) {
    if (Error err = co_await doSend(config, target, message); !err.ok()) co_return err;
  }
  co_return Error{};
}

asio::awaitable<Error> Service::doSend(const Config& config, std::string_view target, std::string_view message) const {
  PushRequest push = NewNotePush(message, config.Title);
  push.SetTarget(target);
  PushResponse reply;
  Error err = co_await client->Post(pushesEndpoint, json::ToJSON(push), reply);
  if (err.ok()) co_return Error{};
  auto apiError = std::make_shared<ErrorResponse>();
  if (client->ErrorResponse(err, *apiError)) co_return Error::Wrap("API error", Error(std::move(apiError)));
  co_return Error::Wrap("failed to push", std::move(err));
}

}  // namespace brimlet::services::pushbullet
