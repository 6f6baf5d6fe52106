/*
 * Reads and writes the IFTTT configuration URL and, for each send, builds one JSON body of three
 * values and posts it to the webhook address of every configured event in turn. SetURL takes the
 * webhook ID from the host and everything else from the query, then checks the selectors.
 * createJSONToSend checks them again because params can change the configuration before a send.
 * Send stops at the first event whose POST fails or answers outside 2xx, so the events after it
 * are not triggered.
 */
#include "dispatch/services/ifttt/ifttt.hpp"

#include <array>

#include <fmt/format.h>

#include "lib/json.hpp"

namespace brimlet::services::ifttt {

Error Config::SetURL(const url::URL& u) {
  // A message selector of 0 is out of range, so it falls back to the default 2 before the query is
  // applied; a query that sets 0 explicitly still fails in checkSelectors.
  if (UseMessageAsValue == 0) UseMessageAsValue = 2;
  WebHookID = u.Hostname();
  if (Error err = format::ApplyQuery(*this, u.Query()); !err.ok()) return err;
  if (Error err = checkSelectors(); !err.ok()) return err;
  if (Events.empty()) return Error::New("events missing from config URL");
  if (WebHookID.empty()) return Error::New("webhook ID missing from config URL");
  return {};
}

Error Config::checkSelectors() const {
  if (UseMessageAsValue < 1 || UseMessageAsValue > 3) {
    return Error::New("invalid value for messagevalue: only values 1-3 are supported");
  }
  // UseTitleAsValue is unsigned, so 0 (the disabled case) is the only value below 1 and needs no
  // lower bound.
  if (UseTitleAsValue > 3) {
    return Error::New("invalid value for titlevalue: only values 1-3 or 0 (for disabling) are supported");
  }
  // Example: messagevalue=2 with titlevalue=2 passes both range checks but fails here;
  // titlevalue=0 never collides because the message is at least 1.
  if (UseTitleAsValue == UseMessageAsValue) return Error::New("titlevalue cannot use the same number as messagevalue");
  return {};
}

url::URL Config::GetURL() const {
  url::URL u;
  u.scheme = "ifttt";
  u.host = WebHookID;
  u.path = "/";
  u.raw_query = format::QueryOf(*this);
  return u;
}

std::string createAPIURLForEvent(const Config& config, std::string_view event) {
  return fmt::format("{}{}/with/key/{}", apiURLPrefix, event, config.WebHookID);
}

Result<std::string> createJSONToSend(const Config& config, std::string_view message, const types::Params* params) {
  // Params may have moved a selector since the URL was read.
  if (Error err = config.checkSelectors(); !err.ok()) return Fail(std::move(err));
  // Example: messagevalue=2, titlevalue=3, a params entry value1=x and message m give value1 x,
  // value2 m and value3 the title.
  std::array<std::string, 3> values{config.Value1, config.Value2, config.Value3};
  if (params) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (auto it = params->find("value" + std::to_string(i + 1)); it != params->end()) values[i] = it->second;
    }
  }
  // The selectors are applied after params, so the message and title overwrite any param for the
  // same slot; the check above keeps both indexes within 0..2.
  values[config.UseMessageAsValue - 1] = message;
  if (config.UseTitleAsValue != 0) values[config.UseTitleAsValue - 1] = config.Title;
  return json::Write(
      json::Value::MakeObject().Set("value1", values[0]).Set("value2", values[1]).Set("value3", values[2]));
}

asio::awaitable<Error> Service::Initialize(const url::URL& configURL, types::LoggerPtr logger) {
  co_return initConfig(configURL, std::move(logger), Defaults::Skip);
}

asio::awaitable<Error> Service::Send(std::string_view message, types::Params* params) {
  if (Error err = updateConfig(params); !err.ok()) co_return err;
  auto body = createJSONToSend(config(), message, params);
  if (!body) co_return body.error();
  // Every event gets the same body, one request after another; a failure names the event and
  // leaves the remaining events untriggered.
  for (const auto& event : config().Events) {
    if (Error err = co_await doSend(*body, createAPIURLForEvent(config(), event)); !err.ok()) {
      co_return Errorf("failed to send IFTTT event \"{}\": {}", event, err.text());
    }
  }
  co_return Error{};
}

asio::awaitable<Error> Service::doSend(std::string body, std::string address) const {
  auto res = co_await client_.StatusOnly().Post(std::move(address), "application/json", std::move(body));
  if (!res) co_return res.error();
  // Any status from 200 to 299 counts as success; otherwise the error carries the status text.
  if (res->status_code < 200 || res->status_code > 299) co_return Error::New("got response status code " + res->status);
  co_return Error{};
}

}  // namespace brimlet::services::ifttt
