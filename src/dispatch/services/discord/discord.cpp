/*
 * Turns a message into Discord webhook calls. Plain text is cut into batches of embed items, and
 * each batch becomes one payload with per-level colours, footers and timestamps; the raw JSON form
 * posts the message body as given. Files chosen for upload are grouped by count and bytes: the
 * first group rides with the first call as multipart form data, and each later group gets a call
 * of its own. Send logs every failed call, keeps sending, and reports the first failure.
 */
#include "dispatch/services/discord/discord.hpp"

#include <ctime>

#include <fmt/format.h>

#include "dispatch/services/standard/partition.hpp"
#include "lib/json.hpp"
#include "lib/multipart.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"

namespace brimlet::services::discord {

// The host is the webhook ID and the username is the token. The path may only be "/raw", which
// selects the JSON form, and it is checked before the ID and token, so a bad path is reported
// first.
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

// With splitLines each line becomes an item. Otherwise PartitionMessage fills one batch and
// reports how many runes it left out, and the loop partitions that remainder. Take 7000 runes with
// 1000 omitted: skip is 6000, so the first 6000 runes are decoded to find their byte length and
// removed, and the next pass starts on the last 1000.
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

// Fails on an empty batch. Each embed's colour is looked up by the numeric level and falls back to
// 0 beyond the table; items of Unknown level get no footer.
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
  // Only the first embed carries the title.
  payload.Embeds.front().Title = title;
  return payload;
}

namespace {

// Discord answers a webhook call with 204 and no body.
Error checkReply(const Result<http::Response>& reply) {
  if (!reply) return reply.error();
  // Any status other than 204, 200 included, counts as a failure.
  if (reply->status_code != 204) return Error::New("response status code " + reply->status);
  return {};
}

}  // namespace

// A new group starts when there is none yet, when the current group holds maxFilesPerCall files,
// or when the next file would push it past maxFileBytesPerCall. With a 10 MB cap, files of 6, 5
// and 3 MB give [6] and [5, 3]. A file over the cap still gets a group of its own.
std::vector<FileGroup> GroupFiles(const std::vector<const types::File*>& files) {
  std::vector<FileGroup> groups;
  std::size_t bytes = 0;
  for (const types::File* f : files) {
    if (groups.empty() || groups.back().size() == maxFilesPerCall || bytes + f->size() > maxFileBytesPerCall) {
      groups.emplace_back();
      bytes = 0;
    }
    groups.back().push_back(f);
    bytes += f->size();
  }
  return groups;
}

// Blank raw text counts as an empty object. If the text is not a JSON object, or the result fails
// to write, the lines are appended to the raw text instead.
std::string RawWithLines(std::string_view raw, const std::vector<std::string>& lines) {
  if (lines.empty()) return std::string(raw);
  Result<json::Value> message = json::Value::MakeObject();
  if (!text::TrimSpace(raw).empty()) message = json::Parse(raw);
  if (!message || !message->is_object()) return types::WithLines(std::string(raw), lines);
  const json::Value* content = message->Find("content");
  message->Set("content", types::WithLines(content ? content->as_string() : "", lines));
  auto written = json::Write(*message);
  return written ? std::move(*written) : types::WithLines(std::string(raw), lines);
}

asio::awaitable<Error> Service::Send(std::string_view message, types::Params* params) {
  static const types::Files noFiles;
  static const FileGroup none;
  // choice.send holds the files to upload, and choice.named holds the lines added to the text.
  const auto choice = types::ChooseFiles(params ? params->files : noFiles, maxFileBytesPerCall);
  const std::vector<FileGroup> groups = GroupFiles(choice.send);
  Error first;
  // Logs every failure but keeps only the first, so the remaining calls still go out.
  auto keep = [&](Error err) {
    if (err.ok()) return;
    Log(err.text());
    if (first.ok()) first = std::move(err);
  };
  if (config().JSON) {
    const std::string address = CreateAPIURLFromConfig(config());
    std::string raw = RawWithLines(message, choice.named);
    if (groups.empty()) {
      // With no files the whole message is one JSON post; its error goes straight to first without
      // being logged.
      first = checkReply(co_await client_.StatusOnly().Post(address, "application/json", std::move(raw)));
    } else {
      keep(co_await postFiles(address, std::move(raw), groups.front()));
      // Later groups pass an empty payload, so postFiles leaves out payload_json.
      for (std::size_t g = 1; g < groups.size(); ++g) keep(co_await postFiles(address, "", groups[g]));
    }
  } else {
    auto batches = CreateItemsFromPlain(types::WithLines(std::string(message), choice.named), config().SplitLines);
    if (!groups.empty()) {
      // Files with no text go out on their own.
      std::erase_if(batches, [](const Batch& b) { return b.empty(); });
      // One empty batch remains so that the first file group still has a call, which sendItems
      // sends as files only. Without files, empty batches are kept and fail in
      // CreatePayloadFromItems.
      if (batches.empty()) batches.emplace_back();
    }
    for (std::size_t i = 0; i < batches.size(); ++i) {
      // Calls go out in this order: the first batch with the first group, then every other group,
      // then the remaining batches.
      keep(co_await sendItems(batches[i], params, i == 0 && !groups.empty() ? groups.front() : none));
      if (i > 0) continue;
      for (std::size_t g = 1; g < groups.size(); ++g) keep(co_await sendItems({}, params, groups[g]));
    }
  }
  if (!first.ok()) co_return Error::New("failed to send discord notification: " + first.text());
  co_return Error{};
}

asio::awaitable<Error> Service::SendItems(const Batch& items, types::Params* params) {
  co_return co_await sendItems(items, params, {});
}

asio::awaitable<Error> Service::sendItems(const Batch& items, types::Params* params, const FileGroup& files) {
  // configWith gives a configuration for this call only. With neither items nor files,
  // CreatePayloadFromItems reports the empty message.
  auto [config, err] = configWith(params);
  if (!err.ok()) co_return err;
  json::Value body;
  if (items.empty() && !files.empty()) {
    body = json::ToJSON(FilesPayload{.Username = config.Username, .AvatarURL = config.Avatar});
  } else {
    auto payload = CreatePayloadFromItems(items, config.Title, config.LevelColors());
    if (!payload) co_return payload.error();
    payload->Username = config.Username;
    payload->AvatarURL = config.Avatar;
    body = json::ToJSON(*payload);
  }
  const std::string address = CreateAPIURLFromConfig(config);
  if (files.empty()) co_return checkReply(co_await standard::postJSONOn(client_.StatusOnly(), address, body));
  std::string payloadJSON;
  if (!body.IsEmpty()) {
    auto written = json::Write(body);
    if (!written) co_return written.error();
    payloadJSON = std::move(*written);
  }
  co_return co_await postFiles(address, std::move(payloadJSON), files);
}

asio::awaitable<Error> Service::postFiles(std::string address, std::string payloadJSON, const FileGroup& files) const {
  http::Multipart form;
  if (!payloadJSON.empty()) form.AddField("payload_json", payloadJSON, "application/json");
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Field indices restart at files[0] in each call.
    form.AddFile(fmt::format("files[{}]", i), files[i]->name, files[i]->type, files[i]->bytes());
  }
  // The content type is read before the form is moved into Finish, because argument evaluation
  // order is unspecified.
  std::string type = form.ContentType();
  co_return checkReply(co_await client_.StatusOnly().Post(std::move(address), std::move(type), std::move(form).Finish()));
}

}  // namespace brimlet::services::discord
