/*
 * Entry points that strip the relay's pace key and hand the URL to a router. Send builds and
 * initialises the service, then sends with it; Check only configures it; TakesOf only makes it, to
 * ask what it takes besides text.
 */
#include "dispatch/send.hpp"

#include "dispatch/pace/pace.hpp"
#include "dispatch/router/router.hpp"
#include "lib/http.hpp"

namespace brimlet {

asio::awaitable<Error> Send(std::string_view rawURL, std::string_view message) {
  return Send(rawURL, message, types::Params{});
}

asio::awaitable<Error> Send(std::string_view rawURL, std::string_view message, types::Params params) {
  return Send(rawURL, message, std::move(params), http::DefaultClient());
}

asio::awaitable<Error> Send(std::string_view rawURL, std::string_view message, types::Params params,
                            http::Client client) {
  // One router without a logger is built on first use and shared by every later call.
  static const router::ServiceRouter defaultRouter;
  const std::string url = pace::WithoutPace(rawURL);
  auto service = co_await defaultRouter.Locate(url, &client);
  if (!service) co_return service.error();
  co_return co_await (*service)->Send(message, &params);
}

Error Check(std::string_view rawURL) {
  // The pace key is checked first, because WithoutPace removes it before the service sees the URL.
  if (Error err = pace::CheckPace(rawURL); !err.ok()) return err;
  auto service = router::ServiceRouter().Configure(pace::WithoutPace(rawURL));
  if (!service) return service.error();
  return {};
}

types::Takes TakesOf(std::string_view rawURL) {
  auto made = router::ServiceRouter().NewFor(pace::WithoutPace(rawURL));
  // A URL naming no service gives a default Takes.
  if (!made) return {};
  return {.title = made->service->SendsTitle(made->configURL), .files = made->service->SendsFiles(made->configURL)};
}

}  // namespace brimlet
