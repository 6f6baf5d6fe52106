// The schemes this build can deliver to. Each service module adds its line here.
#include "pkg/router/router.hpp"
#include "pkg/services/logger/logger.hpp"
#include "pkg/services/smtp/smtp.hpp"

namespace brimlet::router {

namespace {

template <class S>
ServicePtr make() {
  return std::make_unique<S>();
}

}  // namespace

const std::map<std::string, Factory, std::less<>>& serviceMap() {
  static const std::map<std::string, Factory, std::less<>> registry = {
      {"logger", &make<services::logger::Service>},
      {"smtp", &make<services::smtp::Service>},
  };
  return registry;
}

}  // namespace brimlet::router
