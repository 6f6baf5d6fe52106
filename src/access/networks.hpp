#pragma once
// Which clients are served: a list of networks in CIDR form ("192.168.1.0/24", "::1/128",
// or a bare address for one host). An IPv4 client reaching an IPv6 socket as a mapped
// address ("::ffff:10.0.0.5") matches the IPv4 networks.

#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/error.hpp"
#include "lib/cidr.hpp"

namespace brimlet::access {

class Networks {
 public:
  // A comma-separated list; errors name the entry that is not a network.
  static Result<Networks> Parse(std::string_view list);
  bool Contains(const asio::ip::address& address) const;
  bool empty() const { return nets_.empty(); }

 private:
  std::vector<cidr::Net> nets_;
};

// Whether an address is a loopback one (127.0.0.0/8, ::1, or ::ffff:127.x).
bool IsLoopback(const asio::ip::address& address);

}  // namespace brimlet::access
