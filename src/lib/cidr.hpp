#pragma once
// Addresses and networks in CIDR form ("192.168.1.0/24", "::1/128", or a bare address for
// one host), as --allow and NO_PROXY name them. An IPv4 address written or seen as IPv6
// ("::ffff:10.0.0.5") is taken as the IPv4 address it maps.

#include <optional>
#include <string_view>

#include <asio/ip/address.hpp>

namespace brimlet::cidr {

struct Net {
  asio::ip::address base;
  unsigned prefix = 0;  // leading bits that must match
};

// An IPv4-mapped IPv6 address as the IPv4 address it maps; any other as it is.
asio::ip::address Unmapped(const asio::ip::address& address);
// The address text names, IPv4-mapped ones as IPv4; nullopt when it is no address.
std::optional<asio::ip::address> ParseAddress(std::string_view text);
// "address/bits" or a bare address (all its bits); nullopt when it is neither.
std::optional<Net> ParseNet(std::string_view text);
bool Contains(const Net& net, const asio::ip::address& address);

}  // namespace brimlet::cidr
