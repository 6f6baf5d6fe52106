#include "pkg/services/discord/discord.hpp"

#include <ctime>

#include "pkg/util/util.hpp"
#include "platform/json.hpp"
#include "base/text.hpp"

namespace brimlet::services::discord {

Error Config::SetURL(const url::URL& u) {
  // Binds the resolver to this record, so query keys write straight into its fields.
  format::PropKeyResolver pkr(*this);
  WebhookID = u.host;
  Token = u.user ? u.user->username : "";
  if (!u.path.empty()) {
    if (u.path != "/raw") return Error::New("illegal argument in config URL");
    JSON = true;
  }
  if (WebhookID.empty()) return Error::New("webhook ID missing from config URL");
  if (Token.empty()) return Error::New("token missing from config URL");
  Error first;
  const url::Values query = u.Query();
  // Only each key's first value is applied; every key is tried and the first error returned.
  // Fields set above stay set even when an error is returned.
  for (const auto& [key, values] : query.map()) {
    Error err = pkr.Set(key, values.front());
    if (err && !first) first = std::move(err);
  }
  return first;
}

url::URL Config::GetURL() const {
  // The copy lets the resolver bind a non-const record; BuildQuery writes only values that differ
  // from their defaults.
  Config copy = *this;  // a resolver binds a record it may change
  url::URL u;
  u.scheme = "discord";
  u.user = url::Userinfo::User(Token);
  u.host = WebhookID;
  if (JSON) u.path = "/raw";
  u.raw_query = format::BuildQuery(format::PropKeyResolver(copy));
  return u;
}

std::string CreateAPIURLFromConfig(const Config& config) {
  return std::string(hookURL) + "/" + config.WebhookID + "/" + config.Token;
}

std::vector<Batch> CreateItemsFromPlain(std::string_view plain, bool splitLines) {
  // splitLines gives one item per line. Otherwise the text is partitioned repeatedly until nothing
  // is left over.
  if (splitLines) return util::MessageItemsFromLines(plain, limits);
  std::vector<Batch> batches;
  for (;;) {
    auto [items, omitted] = util::PartitionMessage(plain, limits, maxSearchRunes);
    batches.push_back(std::move(items));
    if (omitted == 0) return batches;
    // Carry on with the last `omitted` characters.
    std::size_t skip = text::Runes(plain).size() - static_cast<std::size_t>(omitted), at = 0;
    for (; skip > 0; --skip) at += text::DecodeRune(plain, at).len;
    plain.remove_prefix(at);
  }
}

namespace {

std::string RFC3339UTC(std::chrono::system_clock::time_point t) {
  // Whole seconds only; any fraction is dropped by floor.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

Result<WebhookPayload> CreatePayloadFromItems(const Batch& items, std::string_view title, const Colors& colors) {
  // One embed per item. A level beyond the colour table gets 0, and the Unknown level gets no
  // footer. Only the first embed carries the title, which is why an empty batch must fail before
  // front().
  if (items.empty()) return Fail("message is empty");
  WebhookPayload payload;
  for (const auto& item : items) {
    auto level = static_cast<std::size_t>(item.Level);
    embedItem embed;
    embed.Content = item.Text;
    embed.Color = level < colors.size() ? colors[level] : 0;
    if (item.Level != types::MessageLevel::Unknown) embed.Footer = embedFooter{.Text = std::string(types::String(item.Level)), .IconURL = ""};
    if (item.Timestamp) embed.Timestamp = RFC3339UTC(*item.Timestamp);
    payload.Embeds.push_back(std::move(embed));
  }
  payload.Embeds.front().Title = title;
  return payload;
}

Result<std::string> WebhookPayload::Marshal() const {
  json::Value embeds = json::Value::MakeArray();
  for (const auto& e : Embeds) {
    json::Value item = json::Value::MakeObject();
    item.SetOmitEmpty("title", e.Title)
        .SetOmitEmpty("description", e.Content)
        .SetOmitEmpty("url", e.URL)
        .SetOmitEmpty("timestamp", e.Timestamp)
        .SetOmitEmpty("color", e.Color);
    if (e.Footer) {
      // A footer always has its text key, even when empty; the icon is omitted when empty.
      item.Set("footer", json::Value::MakeObject().Set("text", e.Footer->Text).SetOmitEmpty("icon_url", e.Footer->IconURL));
    }
    embeds.Push(std::move(item));
  }
  json::Value body = json::Value::MakeObject();
  body.Set("embeds", std::move(embeds)).SetOmitEmpty("username", Username).SetOmitEmpty("avatar_url", AvatarURL);
  return json::Write(body);
}

Error Service::Initialize(const url::URL& configURL, types::LoggerPtr logger) {
  SetLogger(std::move(logger));
  config_ = std::make_unique<Config>();
  // The resolver binds the heap record, whose address stays fixed while config_ holds it. Defaults
  // come before SetURL, so URL query values override them.
  pkr_ = format::PropKeyResolver(*config_);
  if (Error err = pkr_.SetDefaultProps(nullptr)) return err;
  return config_->SetURL(configURL);
}

Error Service::Send(std::string_view message, types::Params* params) {
  Error first;
  if (config_->JSON) {
    // Raw mode posts the message as the body unchanged, and params are not applied.
    first = doSend(std::string(message), CreateAPIURLFromConfig(*config_));
  } else {
    for (const auto& batch : CreateItemsFromPlain(message, config_->SplitLines)) {
      // A failed batch is logged, and later batches are still sent; only the first error is
      // returned, wrapped.
      if (Error err = SendItems(batch, params)) {
        Log(err.text());
        if (!first) first = std::move(err);
      }
    }
  }
  if (first) return Error::New("failed to send discord notification: " + first.text());
  return {};
}

Error Service::SendItems(const Batch& items, types::Params* params) {
  // Params apply to a copy, so one send's overrides never reach the stored config.
  Config config = *config_;
  if (Error err = pkr_.UpdateConfigFromParams(&config, params)) return err;
  auto payload = CreatePayloadFromItems(items, config.Title, config.LevelColors());
  if (!payload) return payload.error();
  payload->Username = config.Username;
  payload->AvatarURL = config.Avatar;
  auto body = payload->Marshal();
  if (!body) return body.error();
  return doSend(std::move(*body), CreateAPIURLFromConfig(config));
}

Error Service::doSend(std::string payload, const std::string& address) const {
  auto res = client_.Post(address, "application/json", std::move(payload));
  if (!res) return res.error();
  // Any status other than 204 fails, with the status text in the error.
  if (res->status_code != 204) return Error::New("response status code " + res->status);
  return {};
}

}  // namespace brimlet::services::discord
