#pragma once
// The scheme registry and the router that makes and initialises services.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "dispatch/contract/types.hpp"
#include "dispatch/format/field.hpp"

namespace brimlet::router {

using ServicePtr = std::unique_ptr<types::Service>;
using Factory = ServicePtr (*)();
using Fields = const std::vector<format::FieldInfo>& (*)();

// What the registry knows of a scheme: how to make its service, and its field table
// (nullptr for a service without one).
struct Scheme {
  Factory make;
  Fields fields = nullptr;
};

// Lower-case scheme to its entry; filled before main runs, read-only afterwards.
const std::map<std::string, Scheme, std::less<>>& serviceMap();

struct ServiceName {
  std::string name;
  url::URL url;
};

// A service made for a URL but not initialised, and the URL in the service's own scheme.
struct MadeService {
  ServicePtr service;
  url::URL configURL;
};

class ServiceRouter {
 public:
  explicit ServiceRouter(types::LoggerPtr logger = nullptr) : logger_(std::move(logger)) {}

  // The service rawURL names, initialised; with client, its HTTP requests go through that one.
  asio::awaitable<Result<ServicePtr>> Locate(std::string_view rawURL, const http::Client* client = nullptr) const {
    return initService(rawURL, client);
  }
  Result<ServiceName> ExtractServiceName(std::string_view rawURL) const;
  // The service rawURL names, with a custom URL converted; nothing waits on the network.
  Result<MadeService> NewFor(std::string_view rawURL) const;
  asio::awaitable<Result<ServicePtr>> initService(std::string_view rawURL, const http::Client* client = nullptr) const;
  // What Locate does, without a request: the new service has read and checked its
  // configuration from the URL, but one that logs in has not done so and cannot send.
  Result<ServicePtr> Configure(std::string_view rawURL) const;

 private:
  types::LoggerPtr logger_;
};

Result<ServicePtr> newService(std::string_view serviceScheme);
// The configuration fields of the scheme's service, for listing its keys.
Result<std::vector<format::FieldInfo>> FieldsOf(std::string_view serviceScheme);

}  // namespace brimlet::router
