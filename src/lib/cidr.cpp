#include "lib/cidr.hpp"

#include <array>
#include <charconv>
#include <string>

namespace brimlet::cidr {

namespace {

template <std::size_t N>
bool PrefixEqual(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned prefix) {
  for (std::size_t i = 0; i < N && prefix > 0; ++i) {
    const unsigned bits = prefix >= 8 ? 8 : prefix;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    prefix -= bits;
  }
  return true;
}

}  // namespace

asio::ip::address Unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::optional<asio::ip::address> ParseAddress(std::string_view text) {
  asio::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return Unmapped(a);
}

std::optional<Net> ParseNet(std::string_view text) {
  const auto slash = text.find('/');
  auto base = ParseAddress(text.substr(0, slash));
  if (!base) return std::nullopt;
  const unsigned max = base->is_v4() ? 32 : 128;
  unsigned prefix = max;
  if (slash != std::string_view::npos) {
    const std::string_view p = text.substr(slash + 1);
    auto [end, err] = std::from_chars(p.data(), p.data() + p.size(), prefix);
    if (p.empty() || err != std::errc() || end != p.data() + p.size() || prefix > max) return std::nullopt;
  }
  return Net{*base, prefix};
}

bool Contains(const Net& net, const asio::ip::address& address) {
  const auto a = Unmapped(address);
  if (a.is_v4() && net.base.is_v4()) return PrefixEqual(a.to_v4().to_bytes(), net.base.to_v4().to_bytes(), net.prefix);
  if (a.is_v6() && net.base.is_v6()) return PrefixEqual(a.to_v6().to_bytes(), net.base.to_v6().to_bytes(), net.prefix);
  return false;
}

}  // namespace brimlet::cidr
