#include "brimlet/send.hpp"

#include "pkg/router/router.hpp"

namespace brimlet {

asio::awaitable<Error> Send(std::string_view rawURL, std::string_view message) {
  static const router::ServiceRouter defaultRouter;
  auto service = co_await defaultRouter.Locate(rawURL);
  if (!service) co_return service.error();
  types::Params params;
  co_return co_await (*service)->Send(message, &params);
}

}  // namespace brimlet
