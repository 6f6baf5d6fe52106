/*
 * Backs the logger and template store of every service and the two POST helpers, which set the
 * content type and pass the request to the given client.
 */
#include "dispatch/services/standard/standard.hpp"

#include "dispatch/services/standard/http_service.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"

namespace brimlet::standard {

// Storing the discarding logger for null means Log skips only when no logger was ever set.
void Logger::SetLogger(types::LoggerPtr logger) { logger_ = logger ? std::move(logger) : log::Discard(); }

void Logger::Log(std::string_view text) const {
  if (logger_) logger_->Print(text);
}

const types::Template* Templater::GetTemplate(std::string_view id) const {
  if (!templates_) return nullptr;
  // std::less<> lets find take the string_view without building a string.
  auto it = templates_->find(id);
  return it == templates_->end() ? nullptr : &it->second;
}

Error Templater::SetTemplateString(std::string_view id, std::string_view body) {
  // Parsing comes first, so a bad body leaves any template under id in place; a good one replaces
  // it.
  auto t = tmpl::Template::Parse(body);
  if (!t) return t.error();
  if (!templates_) templates_ = std::make_unique<std::map<std::string, tmpl::Template, std::less<>>>();
  templates_->insert_or_assign(std::string(id), std::move(*t));
  return {};
}

Error Templater::SetTemplateFile(std::string_view id, const std::string& file) {
  auto body = fs::ReadFile(file);
  if (!body) return body.error();
  return SetTemplateString(id, *body);
}

asio::awaitable<Result<http::Response>> postJSONOn(const http::Client& client, std::string_view address,
                                                   const json::Value& body) {
  auto text = json::Write(body);
  // A body that cannot be written fails before any request is made.
  if (!text) co_return Fail(text.error());
  co_return co_await client.Post(std::string(address), "application/json", std::move(*text));
}

asio::awaitable<Result<http::Response>> postFormOn(const http::Client& client, std::string_view address,
                                                   const url::Values& form) {
  // Not a coroutine: it encodes the form and returns the client's awaitable directly.
  return client.Post(std::string(address), "application/x-www-form-urlencoded", form.Encode());
}

}  // namespace brimlet::standard
