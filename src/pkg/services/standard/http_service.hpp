#pragma once
// The common shape of a service that keeps a configuration of type C and talks HTTP.

#include <memory>
#include <vector>

#include "pkg/format/format.hpp"
#include "pkg/services/standard/standard.hpp"
#include "platform/http.hpp"

namespace brimlet::standard {

template <class C>
class HTTPService : public Standard, public types::ConfigHolder, public format::DocumentedService {
 public:
  const types::ServiceConfig* GetConfig() const override { return config_.get(); }
  std::vector<format::FieldInfo> ConfigFields() const override { return format::GetFieldInfos<C>(); }

  // Tests reach their own server through a client of their own.
  void SetHTTPClient(http::Client client) { client_ = std::move(client); }

 protected:
  std::unique_ptr<C> config_;
  http::Client client_ = http::DefaultClient();
};

}  // namespace brimlet::standard
