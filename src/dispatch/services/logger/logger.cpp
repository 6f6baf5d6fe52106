/*
 * Delivers a message by printing it to the logger given at Initialize, optionally rendered first
 * through a "message" template that sees the params and the message.
 */
#include "dispatch/services/logger/logger.hpp"

#include "base/log.hpp"

namespace brimlet::services::logger {

url::URL Config::GetURL() const {
  url::URL u;
  u.scheme = "logger";
  return u;
}

asio::awaitable<Error> Service::Initialize(const url::URL& configURL, types::LoggerPtr logger) {
  // With no logger, output goes to a discarding one, so Send always has a target.
  target_ = logger ? logger : log::Discard();
  co_return initConfig(configURL, std::move(logger));
}

asio::awaitable<Error> Service::Send(std::string_view message, types::Params* params) {
  std::map<std::string, std::string> data;
  if (params) data.insert(params->begin(), params->end());
  // This is set after the params are copied, so a params entry named "message" is overwritten by
  // the actual message.
  data["message"] = std::string(message);
  std::string text = data["message"];
  if (const auto* t = GetTemplate("message")) {
    auto out = t->Execute(data);
    if (!out) co_return Error::New("failed to write template to log: " + out.error().text());
    text = std::move(*out);
  }
  target_->Print(text);
  co_return Error{};
}

}  // namespace brimlet::services::logger
