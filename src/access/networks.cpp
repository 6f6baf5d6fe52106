#include "access/networks.hpp"

#include <charconv>

#include "base/text.hpp"

namespace brimlet::access {

namespace {

asio::ip::address Unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

template <std::size_t N>
bool PrefixEqual(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned prefix) {
  for (std::size_t i = 0; i < N && prefix > 0; ++i) {
    const unsigned bits = prefix >= 8 ? 8 : prefix;
    const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    prefix -= bits;
  }
  return true;
}

}  // namespace

Result<Networks> Networks::Parse(std::string_view list) {
  Networks out;
  for (const auto& item : text::Split(list, ",")) {
    std::string entry = text::TrimSpace(item);
    if (entry.empty()) continue;
    auto slash = entry.find('/');
    asio::error_code ec;
    auto base = Unmapped(asio::ip::make_address(entry.substr(0, slash), ec));
    if (ec) return Fail("invalid network " + text::Quote(entry));
    const unsigned max = base.is_v4() ? 32 : 128;
    unsigned prefix = max;
    if (slash != std::string::npos) {
      std::string_view p = std::string_view(entry).substr(slash + 1);
      auto [end, err] = std::from_chars(p.data(), p.data() + p.size(), prefix);
      if (p.empty() || err != std::errc() || end != p.data() + p.size() || prefix > max) {
        return Fail("invalid network " + text::Quote(entry));
      }
    }
    out.nets_.push_back({base, prefix});
  }
  if (out.nets_.empty()) return Fail("no networks given");
  return out;
}

bool Networks::Contains(const asio::ip::address& address) const {
  const auto a = Unmapped(address);
  for (const auto& n : nets_) {
    if (a.is_v4() && n.base.is_v4() && PrefixEqual(a.to_v4().to_bytes(), n.base.to_v4().to_bytes(), n.prefix)) return true;
    if (a.is_v6() && n.base.is_v6() && PrefixEqual(a.to_v6().to_bytes(), n.base.to_v6().to_bytes(), n.prefix)) return true;
  }
  return false;
}

bool IsLoopback(const asio::ip::address& address) { return Unmapped(address).is_loopback(); }

}  // namespace brimlet::access
