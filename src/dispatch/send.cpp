#include "dispatch/send.hpp"

#include "dispatch/router/router.hpp"

namespace brimlet {

asio::awaitable<Error> Send(std::string_view rawURL, std::string_view message) {
  return Send(rawURL, message, types::Params{});
}

asio::awaitable<Error> Send(std::string_view rawURL, std::string_view message, types::Params params) {
  static const router::ServiceRouter defaultRouter;
  auto service = co_await defaultRouter.Locate(rawURL);
  if (!service) co_return service.error();
  co_return co_await (*service)->Send(message, &params);
}

Error Check(std::string_view rawURL) {
  auto service = router::ServiceRouter().Configure(rawURL);
  if (!service) return service.error();
  return {};
}

types::Takes TakesOf(std::string_view rawURL) {
  auto made = router::ServiceRouter().NewFor(rawURL);
  if (!made) return {};
  return {.title = made->service->SendsTitle(made->configURL), .files = made->service->SendsFiles(made->configURL)};
}

}  // namespace brimlet
