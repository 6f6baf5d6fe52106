/*
 * Parses a comma-separated list into CIDR networks and answers whether an address falls in any of
 * them; the cidr library does the matching and the unmapping of IPv4-mapped addresses.
 */
#include "access/networks.hpp"

#include "base/text.hpp"

namespace brimlet::access {

Result<Networks> Networks::Parse(std::string_view list) {
  Networks out;
  for (const auto& item : text::Split(list, ",")) {
    std::string entry = text::TrimSpace(item);
    // Empty items, as from ",," or a trailing comma, are skipped; a list with none left fails.
    if (entry.empty()) continue;
    auto net = cidr::ParseNet(entry);
    if (!net) return Fail("invalid network " + text::Quote(entry));
    out.nets_.push_back(*net);
  }
  if (out.nets_.empty()) return Fail("no networks given");
  return out;
}

bool Networks::Contains(const asio::ip::address& address) const {
  for (const auto& n : nets_)
    if (cidr::Contains(n, address)) return true;
  return false;
}

bool IsLoopback(const asio::ip::address& address) { return cidr::Unmapped(address).is_loopback(); }

}  // namespace brimlet::access
