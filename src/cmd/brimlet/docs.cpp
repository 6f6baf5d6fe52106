#include "cmd/brimlet/docs.hpp"

#include "pkg/router/router.hpp"

namespace brimlet::cli {

Result<std::string> Docs(const std::string& scheme) {
  auto service = router::newService(scheme);
  if (!service) return Fail(service.error());
  return std::string("(no configuration keys)\n");
}

}  // namespace brimlet::cli
