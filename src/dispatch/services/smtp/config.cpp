/*
 * Converts the SMTP configuration to and from its URL form and names the values of its two enum
 * settings. GetURL puts credentials, host and port into the URL and the other fields into its
 * query through format::QueryOf. SetURL reads them back through format::ApplyQuery and then
 * requires a sender and at least one recipient. FixEmailTags repairs the addresses that query
 * decoding changed.
 */
#include <charconv>

#include "dispatch/services/smtp/smtp.hpp"

namespace brimlet::services::smtp {

const types::EnumFormatter& authTypeVals::Enum() const {
  // The names are listed in enum order because Print looks them up by index, so Print(2) gives
  // "CRAMMD5"; reordering them would misname the values.
  static const format::EnumFormatter formatter =
      format::CreateEnumFormatter({"None", "Plain", "CRAMMD5", "Unknown", "OAuth2"});
  return formatter;
}

const types::EnumFormatter& encMethodVals::Enum() const {
  static const format::EnumFormatter formatter =
      format::CreateEnumFormatter({"None", "ExplicitTLS", "ImplicitTLS", "Auto"});
  return formatter;
}

// Each casts the value to its underlying integer and prints the name at that index, e.g.
// authType::OAuth2 (4) gives "OAuth2".
std::string String(authType a) { return AuthTypes.Enum().Print(static_cast<std::int64_t>(a)); }
std::string String(encMethod e) { return EncMethods.Enum().Print(static_cast<std::int64_t>(e)); }

types::EnumMap Config::Enums() const {
  return {{"Auth", &AuthTypes.Enum()}, {"Encryption", &EncMethods.Enum()}};
}

url::URL Config::GetURL() const {
  url::URL u;
  u.scheme = "smtp";
  u.user = url::UserinfoOf(Username, Password);
  // An IPv6 literal needs its brackets to read back.
  u.host = Host.find(':') != std::string::npos ? "[" + Host + "]:" + std::to_string(Port)
                                               : Host + ":" + std::to_string(Port);
  u.path = "/";
  u.force_query = true;
  u.raw_query = format::QueryOf(*this);
  return u;
}

Error Config::SetURL(const url::URL& u) {
  Username = u.user ? u.user->username : "";
  Password = u.user ? u.user->password : "";
  Host = u.Hostname();
  const std::string port = u.Port();
  std::uint16_t p = 0;
  // Port keeps its prior value (25 by default) when the URL has no port or the port does not parse
  // wholly into 0 to 65535. For example, "587" sets 587, "99999" overflows and "25x" leaves
  // trailing text, so the last two are ignored.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p, 10);
  if (!port.empty() && ec == std::errc() && end == port.data() + port.size()) Port = p;

  if (Error err = format::ApplyQuery(*this, u.Query()); !err.ok()) return err;
  // The query is applied before these checks, so an address given only by a query key still
  // counts.
  if (FromAddress.empty()) return Error::New("fromAddress missing from config URL");
  if (ToAddresses.empty()) return Error::New("toAddress missing from config URL");
  return {};
}

void Config::FixEmailTags() {
  auto fix = [](std::string& s) {
    for (char& c : s)
      if (c == ' ') c = '+';
  };
  fix(FromAddress);
  for (auto& to : ToAddresses) fix(to);
}

}  // namespace brimlet::services::smtp
