/*
 * Sends Slack messages through a webhook or through the Web API, depending on the token. Token
 * reduces each accepted form to "type:p1-p2-p3" and derives the webhook address, the userinfo and
 * the bearer header from it. Config reads the token either from the userinfo, with the channel as
 * the host, or from a webhook address spread over the host and path. Send posts the attachment
 * payload. With an API token it can also upload files: it gets an upload slot for each file, posts
 * the raw bytes, and then completes all the uploads in one call that shares them to the channel.
 */
#include "dispatch/services/slack/slack.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "base/immortal.hpp"
#include "base/text.hpp"

namespace brimlet::services::slack {

namespace {

const re2::RE2& tokenPattern() {
  // An optional "xox?" or "hook" type followed by "-" or ":" (or just an optional colon), two
  // parts of 9 or more uppercase letters and digits, then a part of 24 or more letters and digits,
  // each part joined to the next by "-", "/" or ",".
  static const Immortal<re2::RE2> pattern(
      "(?:(?P<type>xox.|hook)[-:]|:?)(?P<p1>[A-Z0-9]{9,})(?P<s1>[-/,])(?P<p2>[A-Z0-9]{9,})(?P<s2>[-/,])"
      "(?P<p3>[A-Za-z0-9]{24,})");
  return pattern.get();
}

}  // namespace

Error Token::SetFromProp(std::string_view propValue) {
  std::string type, p1, s1, p2, s2, p3;
  // Values of two bytes or fewer are rejected before the pattern is tried.
  if (propValue.size() <= 2 || !re2::RE2::PartialMatch(propValue, tokenPattern(), &type, &p1, &s1, &p2, &s2, &p3)) {
    return Error::New(std::string(ErrorInvalidToken));
  }
  if (type.empty()) type = "hook";
  // For example, "xoxb-P1…-P2…-P3…" becomes "xoxb:P1…-P2…-P3…", and a match without a type is
  // stored as "hook:…".
  raw = type + ":" + p1 + "-" + p2 + "-" + p3;
  // "A/B-C" fails here because its two separators differ.
  if (s1 != s2) return Error::New(std::string(ErrorMismatchedTokenSeparators));
  return {};
}

// The type is always four characters ("xoxb", "hook"), and parts() skips the colon at index 4.
std::string Token::TypeIdentifier() const { return raw.substr(0, 4); }

std::string Token::parts() const { return raw.size() > 5 ? raw.substr(5) : std::string(); }

url::Userinfo Token::UserInfo() const { return url::Userinfo::UserPassword(TypeIdentifier(), parts()); }

std::string Token::WebhookURL() const {
  std::string path = parts();
  // "hook:P1-P2-P3" gives ".../services/P1/P2/P3".
  std::replace(path.begin(), path.end(), '-', '/');
  return "https://" + std::string(webhookHost) + "/services/" + path;
}

// For example, "Bearer xoxb-P1-P2-P3".
std::string Token::Authorization() const { return "Bearer " + TypeIdentifier() + "-" + parts(); }

Error Config::SetURL(const url::URL& u) {
  std::string token;
  if (u.path.size() < 2) {
    // The userinfo's String form ("xoxb:P1-P2-P3") is accepted by the pattern through its "type:"
    // prefix.
    token = u.user ? u.user->String() : "";
    Channel = u.Hostname();
  } else {
    // A webhook address: the token parts in host and path, the bot name as user.
    token = u.Hostname() + u.path;
    // CreateJSONPayload leaves the channel out whenever Channel holds this marker.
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
    // Each line becomes its own attachment until maxAttachments is reached, and any further lines
    // are appended to the last attachment.
    if (payload.Attachments.size() < maxAttachments) {
      payload.Attachments.push_back({.Text = std::move(line), .Color = config.Color});
    } else {
      payload.Attachments.back().Text += "\n" + line;
    }
  }
  // A message that ends in a line feed (or is empty) leaves no empty attachment behind.
  if (!payload.Attachments.empty() && payload.Attachments.back().Text.empty()) payload.Attachments.pop_back();
  // The title goes out as the top-level text, above the attachments.
  payload.Text = config.Title;
  payload.BotName = config.BotName;
  payload.ThreadTS = config.ThreadTS;
  payload.SetIcon(config.Icon);
  if (config.Channel != "webhook") payload.Channel = config.Channel;
  return payload;
}

bool Service::SendsFiles(const url::URL& configURL) const {
  auto config = configFor(configURL);
  // Only an API token can upload files.
  return config && config->Token.IsAPIToken();
}

asio::awaitable<Error> Service::Send(std::string_view message, types::Params* params) {
  // Params change the stored configuration: they hold for later sends too.
  if (Error err = updateConfig(params); !err.ok()) co_return err;
  const bool api = config().Token.IsAPIToken();
  static const types::Files none;
  // A webhook send picks no files, so the params' files are neither uploaded nor named in its
  // text.
  const types::FileChoice files = types::ChooseFiles(api && params ? params->files : none, maxFileSize);
  const std::string text = types::WithLines(std::string(message), files.named);
  const MessagePayload payload = CreateJSONPayload(config(), text);
  Error err;
  if (!api) {
    err = co_await sendWebhook(payload);
  } else if (!text.empty() || !config().Title.empty() || files.send.empty()) {
    err = co_await sendAPI(payload);
  }
  // Files are sent only after the message has succeeded.
  if (err.ok() && !files.send.empty()) err = co_await sendFiles(files.send);
  if (!err.ok()) co_return Error::Wrap("failed to send slack notification", std::move(err));
  co_return Error{};
}

asio::awaitable<Error> Service::sendWebhook(const MessagePayload& payload) const {
  auto res = co_await postJSON(config().Token.WebhookURL(), json::ToJSON(payload));
  if (!res) co_return Error::Wrap("failed to invoke webhook", res.error());
  // A reply cut short says nothing about the delivery.
  if (!res->body_error.ok()) co_return Error::Wrap("failed to invoke webhook", res->body_error);
  // The body decides before the status: "ok" is success and any other text is an error; only an
  // empty body falls back on status 200.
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
  // A warning is logged, but the send still succeeds.
  if (!response.Warning.empty()) Logf("Slack API warning: {}", text::Quote(response.Warning));
  co_return Error{};
}

namespace {

Error apiError(bool ok, const std::string& error) {
  if (ok) return {};
  if (!error.empty()) return Error::New("api response: " + error);
  return Error::New("unknown error");
}

// The fields of files.getUploadURLExternal, encoded.
std::string uploadForm(const types::File& file) {
  url::Values form;
  form.Set("filename", file.name);
  // The length is the file's size in bytes.
  form.Set("length", std::to_string(file.size()));
  return form.Encode();
}

std::string typeOf(const types::File& file) { return file.type.empty() ? "application/octet-stream" : file.type; }

}  // namespace

asio::awaitable<Result<std::string>> Service::uploadFile(const jsonclient::Client& client,
                                                        const types::File& file) const {
  // A form-encoded body; sendFiles sets the matching Content-Type on the client.
  const jsonclient::Request request = jsonclient::Request::Text(uploadForm(file));
  UploadURLResponse slot;
  if (Error err = co_await client.Post(apiGetUploadURL, request, slot); !err.ok()) co_return Fail(std::move(err));
  if (Error err = apiError(slot.Ok, slot.Error); !err.ok()) co_return Fail(std::move(err));
  if (slot.UploadURL.empty() || slot.FileID.empty()) co_return Fail("api response: no upload address");
  // The upload address is signed: the token stays with the API host.
  auto res = co_await client_.Post(slot.UploadURL, typeOf(file), std::string(file.bytes()));
  if (!res) co_return Fail(Error::Wrap("failed to upload file", res.error()));
  // Only status 200 counts as success.
  if (res->status_code != 200) co_return Fail("failed to upload file: got HTTP " + res->status);
  co_return slot.FileID;
}

asio::awaitable<Error> Service::sendFiles(const std::vector<const types::File*>& files) const {
  auto client = jsonClient();
  client->Headers().Set("Authorization", config().Token.Authorization());
  // Both the slot requests and the completing request go through this client as form-encoded
  // bodies.
  client->Headers().Set("Content-Type", "application/x-www-form-urlencoded");
  json::Value shared = json::Value::MakeArray();
  for (const types::File* file : files) {
    auto id = co_await uploadFile(*client, *file);
    if (!id) co_return id.error();
    // Each file ID is paired with the file's name as its title, for example
    // {"id":"F1","title":"a.png"}.
    shared.Push(json::Value::MakeObject().Set("id", *id).Set("title", file->name));
  }
  url::Values form;
  // If an upload fails, the send stops before this completing request, so no file is shared.
  form.Set("files", *json::Write(shared));
  form.Set("channel_id", config().Channel);
  // The thread is included only when one is configured, so the files land in the same thread as
  // the message.
  if (!config().ThreadTS.empty()) form.Set("thread_ts", config().ThreadTS);
  const jsonclient::Request request = jsonclient::Request::Text(form.Encode());
  APIResponse response;
  if (Error err = co_await client->Post(apiCompleteUploadURL, request, response); !err.ok()) co_return err;
  co_return apiError(response.Ok, response.Error);
}

}  // namespace brimlet::services::slack
