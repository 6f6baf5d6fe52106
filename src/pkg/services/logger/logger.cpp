/*
 * Delivers each message as a line on the logger given at Initialize, or on a discarding logger
 * when none is given. An optional "message" template sees every param plus the message.
 */
#include "pkg/services/logger/logger.hpp"

#include "base/log.hpp"

namespace brimlet::services::logger {

url::URL Config::GetURL() const {
  url::URL u;
  u.scheme = "logger";
  return u;
}

Error Service::Initialize(const url::URL&, types::LoggerPtr logger) {
  // target_ copies the logger before it is moved into SetLogger; reversing these two lines would
  // leave target_ empty. The URL is ignored.
  target_ = logger ? logger : log::Discard();
  SetLogger(std::move(logger));
  config_ = std::make_unique<Config>();
  return {};
}

Error Service::Send(std::string_view message, types::Params* params) {
  std::map<std::string, std::string> data;
  if (params) data.insert(params->begin(), params->end());
  // "message" overwrites any param of the same name. A template error returns before anything is
  // printed.
  data["message"] = std::string(message);
  std::string text = data["message"];
  if (const auto* t = GetTemplate("message")) {
    auto out = t->Execute(data);
    if (!out) return Error::New("failed to write template to log: " + out.error().text());
    text = std::move(*out);
  }
  target_->Print(text);
  return {};
}

}  // namespace brimlet::services::logger
