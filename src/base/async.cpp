#include "base/async.hpp"

#include "base/immortal.hpp"

namespace brimlet::async {

// Never destroyed: a worker may still be finishing a check while the process exits.
asio::thread_pool& Workers() {
  static Immortal<asio::thread_pool> pool(2);
  return pool.get();
}

}  // namespace brimlet::async
