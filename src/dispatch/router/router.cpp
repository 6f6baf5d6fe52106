/*
 * Turns a notification URL into a service. ExtractServiceName takes the scheme up to any '+', and
 * newService looks that name up in the registry regardless of case. NewFor converts a custom URL
 * into the service's own config URL. initService then optionally sets the HTTP client and
 * initialises the service from that URL, while Configure only checks its configuration, making no
 * request.
 */
#include "dispatch/router/router.hpp"

#include "base/async.hpp"
#include "base/text.hpp"

namespace brimlet::router {

Result<ServiceName> ServiceRouter::ExtractServiceName(std::string_view rawURL) const {
  auto u = url::Parse(rawURL);
  if (!u) return Fail(u.error());
  std::string name = u->scheme;
  if (auto plus = name.find('+'); plus != std::string::npos) name.resize(plus);
  return ServiceName{std::move(name), std::move(*u)};
}

Result<ServicePtr> newService(std::string_view serviceScheme) {
  const auto& registry = serviceMap();
  auto it = registry.find(text::ToLower(serviceScheme));
  if (it == registry.end()) return Fail("unknown service " + text::Quote(serviceScheme));
  return it->second.make();
}

Result<std::vector<format::FieldInfo>> FieldsOf(std::string_view serviceScheme) {
  const auto& registry = serviceMap();
  auto it = registry.find(text::ToLower(serviceScheme));
  if (it == registry.end()) return Fail("unknown service " + text::Quote(serviceScheme));
  // A service with no field table lists no fields, which is not an error.
  if (!it->second.fields) return std::vector<format::FieldInfo>{};
  return it->second.fields();
}

Result<MadeService> ServiceRouter::NewFor(std::string_view rawURL) const {
  auto extracted = ExtractServiceName(rawURL);
  if (!extracted) return Fail(extracted.error());
  auto service = newService(extracted->name);
  if (!service) return Fail(service.error());
  url::URL configURL = std::move(extracted->url);
  // A scheme that differs from the name had a '+' suffix; only a service that takes custom URLs
  // may convert it.
  if (configURL.scheme != extracted->name) {
    if (!(*service)->TakesCustomURL()) {
      return Fail("custom URLs are not supported by '" + extracted->name + "' service");
    }
    auto converted = (*service)->GetConfigURLFromCustom(configURL);
    if (!converted) return Fail(converted.error());
    configURL = std::move(*converted);
  }
  return MadeService{std::move(*service), std::move(configURL)};
}

asio::awaitable<Result<ServicePtr>> ServiceRouter::initService(std::string_view rawURL,
                                                              const http::Client* client) const {
  auto made = NewFor(rawURL);
  if (!made) co_return Fail(made.error());
  // SetHTTPClient is skipped when no client is given.
  if (client) made->service->SetHTTPClient(*client);
  if (Error err = co_await made->service->Initialize(made->configURL, logger_); !err.ok()) co_return Fail(err);
  co_return std::move(made->service);
}

Result<ServicePtr> ServiceRouter::Configure(std::string_view rawURL) const {
  auto made = NewFor(rawURL);
  if (!made) return Fail(made.error());
  if (Error err = made->service->Configure(made->configURL, logger_); !err.ok()) return Fail(err);
  return std::move(made->service);
}

}  // namespace brimlet::router
