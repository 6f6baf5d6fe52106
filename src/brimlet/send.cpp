/*
 * Resolves a service URL to a service object through the router and delivers a message with it. It
 * also offers two synchronous checks: whether a URL configures at all, and whether its service
 * documents a "title" query key. The sending path reuses one router, while Check and AcceptsTitle
 * build a new router on each call.
 */
#include "brimlet/send.hpp"

#include "pkg/format/format.hpp"
#include "pkg/router/router.hpp"

namespace brimlet {

asio::awaitable<Error> Send(std::string_view rawURL, std::string_view message) {
  return Send(rawURL, message, types::Params{});
}

asio::awaitable<Error> Send(std::string_view rawURL, std::string_view message, types::Params params) {
  // A function-local static is built on the first Send and shared by every later call; C++ makes
  // that first initialization thread-safe.
  static const router::ServiceRouter defaultRouter;
  auto service = co_await defaultRouter.Locate(rawURL);
  if (!service) co_return service.error();
  // params lives in the coroutine frame, so the pointer handed to the service stays valid across
  // the co_await.
  co_return co_await (*service)->Send(message, &params);
}

Error Check(std::string_view rawURL) {
  auto service = router::ServiceRouter().Configure(rawURL);
  if (!service) return service.error();
  return {};
}

bool AcceptsTitle(std::string_view rawURL) {
  auto name = router::ServiceRouter().ExtractServiceName(rawURL);
  if (!name) return false;
  auto service = router::newService(name->name);
  if (!service) return false;
  // A service that does not expose its config fields is treated as taking no title.
  const auto* documented = dynamic_cast<const format::DocumentedService*>(service->get());
  if (documented == nullptr) return false;
  for (const auto& field : documented->ConfigFields()) {
    for (const auto& key : field.Keys) {
      if (key == "title") return true;
    }
  }
  return false;
}

}  // namespace brimlet
