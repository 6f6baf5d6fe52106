#include "brimlet/send.hpp"

#include "pkg/router/router.hpp"

namespace brimlet {

Error Send(std::string_view rawURL, std::string_view message) {
  static const router::ServiceRouter defaultRouter;
  auto service = defaultRouter.Locate(rawURL);
  if (!service) return service.error();
  types::Params params;
  return (*service)->Send(message, &params);
}

}  // namespace brimlet
