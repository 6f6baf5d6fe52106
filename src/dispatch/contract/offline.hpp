#pragma once
// Checking a URL with no request.

#include "base/error.hpp"
#include "dispatch/contract/types.hpp"

namespace brimlet::types {

// Implemented by services whose Initialize makes requests (a login, say): the same reading
// and checks of the URL with none, so that a URL can be checked before any mail.
class OfflineConfigurable {
 public:
  virtual ~OfflineConfigurable() = default;
  virtual Error Configure(const url::URL& configURL, LoggerPtr logger) = 0;
};

}  // namespace brimlet::types
