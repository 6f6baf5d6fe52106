#include "dispatch/services/discord/discord.hpp"

#include <ctime>

#include "dispatch/services/standard/partition.hpp"
#include "lib/json.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"

namespace brimlet::services::discord {

Error Config::SetURL(const url::URL& u) {
  WebhookID = u.host;
  Token = u.user ? u.user->username : "";
  if (!u.path.empty()) {
    if (u.path != "/raw") return Error::New("illegal argument in config URL");
    JSON = true;
  }
  if (WebhookID.empty()) return Error::New("webhook ID missing from config URL");
  if (Token.empty()) return Error::New("token missing from config URL");
  return format::ApplyQuery(*this, u.Query());
}

url::URL Config::GetURL() const {
  url::URL u;
  u.scheme = "discord";
  u.user = url::Userinfo::User(Token);
  u.host = WebhookID;
  if (JSON) u.path = "/raw";
  u.raw_query = format::QueryOf(*this);
  return u;
}

std::string CreateAPIURLFromConfig(const Config& config) {
  return std::string(hookURL) + "/" + config.WebhookID + "/" + config.Token;
}

std::vector<Batch> CreateItemsFromPlain(std::string_view plain, bool splitLines) {
  if (splitLines) return standard::MessageItemsFromLines(plain, limits);
  std::vector<Batch> batches;
  for (;;) {
    auto [items, omitted] = standard::PartitionMessage(plain, limits, maxSearchRunes);
    batches.push_back(std::move(items));
    if (omitted == 0) return batches;
    // Carry on with the last `omitted` characters.
    std::size_t skip = text::Runes(plain).size() - static_cast<std::size_t>(omitted), at = 0;
    for (; skip > 0; --skip) at += text::DecodeRune(plain, at).len;
    plain.remove_prefix(at);
  }
}

Result<WebhookPayload> CreatePayloadFromItems(const Batch& items, std::string_view title, const Colors& colors) {
  if (items.empty()) return Fail("message is empty");
  WebhookPayload payload;
  for (const auto& item : items) {
    auto level = static_cast<std::size_t>(item.Level);
    embedItem embed;
    embed.Content = item.Text;
    embed.Color = level < colors.size() ? colors[level] : 0;
    if (item.Level != types::MessageLevel::Unknown) embed.Footer = embedFooter{.Text = std::string(types::String(item.Level)), .IconURL = ""};
    if (item.Timestamp) embed.Timestamp = clock::RFC3339UTC(*item.Timestamp);
    payload.Embeds.push_back(std::move(embed));
  }
  payload.Embeds.front().Title = title;
  return payload;
}

namespace {

// Discord answers a webhook call with 204 and no body.
Error checkReply(const Result<http::Response>& reply) {
  if (!reply) return reply.error();
  if (reply->status_code != 204) return Error::New("response status code " + reply->status);
  return {};
}

}  // namespace

asio::awaitable<Error> Service::Send(std::string_view message, types::Params* params) {
  Error first;
  if (config().JSON) {
    first = checkReply(co_await client_.StatusOnly().Post(CreateAPIURLFromConfig(config()), "application/json",
                                                  std::string(message)));
  } else {
    for (const auto& batch : CreateItemsFromPlain(message, config().SplitLines)) {
      if (Error err = co_await SendItems(batch, params); !err.ok()) {
        Log(err.text());
        if (first.ok()) first = std::move(err);
      }
    }
  }
  if (!first.ok()) co_return Error::New("failed to send discord notification: " + first.text());
  co_return Error{};
}

asio::awaitable<Error> Service::SendItems(const Batch& items, types::Params* params) {
  auto [config, err] = configWith(params);
  if (!err.ok()) co_return err;
  auto payload = CreatePayloadFromItems(items, config.Title, config.LevelColors());
  if (!payload) co_return payload.error();
  payload->Username = config.Username;
  payload->AvatarURL = config.Avatar;
  co_return checkReply(
      co_await standard::postJSONOn(client_.StatusOnly(), CreateAPIURLFromConfig(config), json::ToJSON(*payload)));
}

}  // namespace brimlet::services::discord
