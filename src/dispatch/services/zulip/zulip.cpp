#include "dispatch/services/zulip/zulip.hpp"

#include "base/text.hpp"
#include "lib/multipart.hpp"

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

url::URL getUploadURL(const Config& config) {
  url::URL u = getAPIURL(config);
  u.path = "/api/v1/user_uploads";
  return u;
}

std::string FileLink(std::string_view name, std::string_view uri) {
  std::string label;
  for (char c : name) {
    if (c == '\r' || c == '\n') {
      label += ' ';
      continue;
    }
    // Brackets would end the label early.
    if (c == '[' || c == ']' || c == '\\') label += '\\';
    label += c;
  }
  return "[" + label + "](" + std::string(uri) + ")";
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
  auto content = co_await contentOf(config, message, params);
  if (!content) co_return content.error();
  auto res =
      co_await standard::postFormOn(client_.StatusOnly(), getAPIURL(config).String(), CreatePayload(config, *content));
  if (!res) co_return Error::New("failed to send zulip message: " + res.error().text());
  if (res->status_code != 200) co_return Error::New("failed to send zulip message: response status code " + res->status);
  co_return Error{};
}

asio::awaitable<Result<std::string>> Service::contentOf(const Config& config, std::string_view message,
                                                        const types::Params* params) const {
  static const types::Files none;
  const types::FileChoice files = types::ChooseFiles(params ? params->files : none, maxFileSize);
  std::string content = types::WithLines(std::string(message), files.named);
  auto tooLarge = [&content] {
    return Errorf("message exceeds max size ({} bytes): was {} bytes", contentMaxSize, content.size());
  };
  // Checked before the uploads as well, so that a message that cannot go out uploads nothing.
  if (content.size() > contentMaxSize) co_return Fail(tooLarge());
  std::vector<std::string> links;
  for (const types::File* file : files.send) {
    auto uri = co_await upload(config, *file);
    if (!uri) co_return Fail(Error::Wrap("failed to send zulip message: failed to upload file", uri.error()));
    links.push_back(FileLink(file->name, *uri));
  }
  content = types::WithLines(std::move(content), links);
  if (content.size() > contentMaxSize) co_return Fail(tooLarge());
  co_return content;
}

asio::awaitable<Result<std::string>> Service::upload(const Config& config, const types::File& file) const {
  http::Multipart form;
  form.AddFile("file", file.name, file.type, file.bytes());
  const std::string type = form.ContentType();
  auto res = co_await client_.Post(getUploadURL(config).String(), type, std::move(form).Finish());
  if (!res) co_return Fail(res.error());
  if (res->status_code != 200) co_return Fail("response status code " + res->status);
  if (!res->body_error.ok()) co_return Fail(res->body_error);
  auto reply = json::Parse(res->body);
  if (!reply) co_return Fail(reply.error());
  // Every server names it "uri"; newer ones name it "url" as well.
  for (const char* key : {"uri", "url"}) {
    if (const json::Value* v = reply->Find(key); v && v->is_string() && !v->as_string().empty()) {
      co_return v->as_string();
    }
  }
  co_return Fail("no file address in the reply");
}

}  // namespace brimlet::services::zulip
