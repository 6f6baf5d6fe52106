// The schemes this build can deliver to. Each service module adds its line here.
#include "pkg/router/router.hpp"
#include "pkg/services/generic/generic.hpp"
#include "pkg/services/logger/logger.hpp"

namespace brimlet::router {

namespace {

template <class S>
ServicePtr make() {
  return std::make_unique<S>();
}

}  // namespace

const std::map<std::string, Factory, std::less<>>& serviceMap() {
  static const std::map<std::string, Factory, std::less<>> registry = {
      {"generic", &make<services::generic::Service>},
      {"logger", &make<services::logger::Service>},
  };
  return registry;
}

}  // namespace brimlet::router
