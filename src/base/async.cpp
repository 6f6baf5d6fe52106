#include "base/async.hpp"

namespace brimlet::async {

asio::thread_pool& Workers() {
  static asio::thread_pool pool(2);
  return pool;
}

}  // namespace brimlet::async
