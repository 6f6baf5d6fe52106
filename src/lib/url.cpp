/*
 * Parses, escapes and rebuilds URLs. Parse splits a raw string into fragment, scheme, query,
 * authority (userinfo and host) and path, unescaping each part under the Encoding of its place,
 * and String reassembles them. ShouldEscape is the one table of which bytes each Encoding leaves
 * as they are, and Escape, Unescape and ValidEncoded all consult it. raw_path keeps the path as
 * written when escaping path would not give it back, so EscapedPath can return it unchanged. Query
 * strings are handled as Values, a key-to-list map, by ParseQuery and Values::Encode.
 */
#include "lib/url.hpp"

#include <algorithm>

namespace brimlet::url {

namespace {

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Callers check IsHex first; any other byte would be read as an upper-case letter.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Letters and digits are never escaped; Host and Zone keep sub-delimiters, brackets and quotes;
// "-_.~" are kept in every mode; reserved bytes depend on the mode; all else, including space and
// bytes from 0x80 up, is escaped.
bool ShouldEscape(unsigned char c, Encoding mode) {
  if (IsAlnum(c)) return false;
  if (mode == Encoding::Host || mode == Encoding::Zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    // Reserved bytes: e.g. '/' is kept in Path but escaped in PathSegment. Host and Zone reach the
    // inner default and end up escaped, e.g. '/' or '@' in a host.
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Encoding::Path: return c == '?';
        case Encoding::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::QueryComponent: return true;
        case Encoding::Fragment: return false;
        default: break;
      }
  }
  if (mode == Encoding::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
    }
  }
  return true;
}

// Empty, or ':' followed by digits only; a lone ":" passes and no range is checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// '%' passes because escapes are decoded later, and '@' because the authority was split at its
// last '@'.
bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// For "[fe80::1%25en0]:80" the zone starts at "%25": h1 is "[fe80::1", h2 is "%25en0" (Zone turns
// "%25" into '%') and h3 is "]:80", giving "[fe80::1%en0]:80". Without a zone the whole host, port
// included, is unescaped in Host mode.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto i = host.rfind(']');
    if (i == std::string_view::npos) return Fail("missing ']' in host");
    if (!ValidOptionalPort(host.substr(i + 1))) return Fail("invalid port after host");
    // A zone identifier after "%25" may hold escapes of its own.
    auto zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Encoding::Host);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, i - zone), Encoding::Zone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(i), Encoding::Host);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (auto i = host.rfind(':'); i != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(i))) return Fail("invalid port after host");
  }
  return Unescape(host, Encoding::Host);
}

}  // namespace

// Upper-case hex; a space becomes '+' only in QueryComponent, so "a b/" escapes there to "a+b%2F".
std::string Escape(std::string_view s, Encoding mode) {
  std::string out;
  out.reserve(s.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (ShouldEscape(c, mode)) {
      if (c == ' ' && mode == Encoding::QueryComponent) {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A '%' needs two hex digits after it, so "%zz" or a trailing "%4" fails. '+' turns into a space
// only in QueryComponent.
Result<std::string> Unescape(std::string_view s, Encoding mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return Fail("invalid URL escape");
      int v = Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]);
      // In a host only non-ASCII bytes may be escaped (and "%25" in a zone).
      if (mode == Encoding::Host && v < 0x80 && s.substr(i, 3) != "%25") return Fail("invalid URL escape");
      // In a zone an escaped ASCII byte is allowed only if a host would keep that byte unescaped.
      if (mode == Encoding::Zone && v < 0x80 && s.substr(i, 3) != "%25" && ShouldEscape(static_cast<unsigned char>(v), Encoding::Host))
        return Fail("invalid URL escape");
      out += static_cast<char>(v);
      i += 2;
    } else if (c == '+') {
      out += mode == Encoding::QueryComponent ? ' ' : '+';
    } else {
      // A raw ASCII byte a host would escape, such as a space, is refused rather than passed
      // through.
      if ((mode == Encoding::Host || mode == Encoding::Zone) && static_cast<unsigned char>(c) < 0x80 &&
          ShouldEscape(static_cast<unsigned char>(c), mode))
        return Fail("invalid character in host name");
      out += c;
    }
  }
  return out;
}

std::string Userinfo::String() const {
  std::string s = Escape(username, Encoding::UserPassword);
  // A set but empty password still writes the colon: "u:".
  if (password_set) s += ":" + Escape(password, Encoding::UserPassword);
  return s;
}

// A missing key and a key with no values both give an empty string.
std::string Values::Get(std::string_view key) const {
  auto it = map_.find(std::string(key));
  if (it == map_.end() || it->second.empty()) return {};
  return it->second.front();
}

// The pointer points into map_ and is valid only while the map is unchanged.
const std::vector<std::string>* Values::Find(const std::string& key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

// Keys come in map order and are repeated per value: {"a": ["1", "2"]} gives "a=1&a=2". A key with
// an empty list writes nothing.
std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : map_) {
    std::string key = QueryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

// Bad pairs are skipped and parsing goes on; only the first error is stored, and only when
// first_error is given and still ok. "a=1&b&c=%zz" gives a=["1"], b=[""] and the escape error from
// c.
Values ParseQuery(std::string_view raw, Error* first_error) {
  Values v;
  auto note = [&](Error e) {
    if (first_error && first_error->ok()) *first_error = std::move(e);
  };
  while (!raw.empty()) {
    std::string_view pair;
    auto amp = raw.find('&');
    if (amp == std::string_view::npos) {
      pair = raw;
      raw = {};
    } else {
      pair = raw.substr(0, amp);
      raw = raw.substr(amp + 1);
    }
    if (pair.find(';') != std::string_view::npos) {
      note(Error::New("invalid semicolon separator in query"));
      continue;
    }
    // Empty pairs, as in "a=1&&b=2", are dropped without error.
    if (pair.empty()) continue;
    std::string_view k = pair, val;
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      val = pair.substr(eq + 1);
    }
    auto key = QueryUnescape(k);
    if (!key) {
      note(key.error());
      continue;
    }
    auto value = QueryUnescape(val);
    if (!value) {
      note(value.error());
      continue;
    }
    v.Add(*key, std::move(*value));
  }
  return v;
}

// "[::1]:80" gives "::1" and "example.com:80" gives "example.com"; an unclosed bracket gives
// everything after '['.
std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    auto end = h.find(']');
    return std::string(end == std::string_view::npos ? h.substr(1) : h.substr(1, end - 1));
  }
  auto colon = h.rfind(':');
  if (colon != std::string_view::npos) return std::string(h.substr(0, colon));
  return std::string(h);
}

// The last colon counts only outside the brackets, so "[::1]" has no port; a non-numeric port also
// gives an empty string.
std::string URL::Port() const {
  std::string_view h = host;
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos) return {};
  if (!h.empty() && h[0] == '[') {
    auto end = h.find(']');
    if (end == std::string_view::npos || colon < end) return {};
  }
  auto port = h.substr(colon);
  if (!ValidOptionalPort(port)) return {};
  return std::string(port.substr(1));
}

namespace {

// Whether s could stand as an already escaped form: sub-delimiters, ':', '@', brackets and '%'
// pass, and any other byte must be one mode keeps unescaped.
bool ValidEncoded(std::string_view s, Encoding mode) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@':
      case '[': case ']':
        break;
      case '%':
        break;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

}  // namespace

// raw_path wins only when it is well formed and decodes back to path: path "/a/b" with raw_path
// "/a%2Fb" gives "/a%2Fb". The bare "*" path is kept as it is.
std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Encoding::Path)) {
    auto p = Unescape(raw_path, Encoding::Path);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Encoding::Path);
}

std::string URL::EscapedFragment() const { return Escape(fragment, Encoding::Fragment); }

Values URL::Query() const { return ParseQuery(raw_query); }

// Clearing raw_path keeps EscapedPath from returning the old form.
void URL::SetPath(std::string p) {
  path = std::move(p);
  raw_path.clear();
}

std::string URL::String() const {
  std::string buf;
  if (!opaque.empty()) {
    buf = scheme + ":" + opaque;
  } else {
    if (!scheme.empty()) buf = scheme + ":";
    // An authority part is written when there is a scheme, host or user, and "//" only when there
    // is a host, path or user.
    if (!scheme.empty() || !host.empty() || user) {
      if (!host.empty() || !path.empty() || user) buf += "//";
      if (user) buf += user->String() + "@";
      if (!host.empty()) buf += Escape(host, Encoding::Host);
    }
    std::string p = EscapedPath();
    // A relative path after a host needs a slash between them.
    if (!p.empty() && p[0] != '/' && !host.empty()) buf += '/';
    if (buf.empty()) {
      // A colon in the first segment would read back as a scheme, and a path that
      // starts with exactly two slashes as a host.
      auto seg = p.substr(0, p.find('/'));
      if (seg.find(':') != std::string::npos) buf = "./";
      else if (p.starts_with("//") && !p.starts_with("///")) p.replace(1, 1, "%2F");
    }
    buf += p;
  }
  // force_query keeps a trailing "?" even when the query is empty.
  if (force_query || !raw_query.empty()) buf += "?" + raw_query;
  if (!fragment.empty()) buf += "#" + EscapedFragment();
  return buf;
}

// The fragment is cut first, so a '#' inside the query belongs to the fragment. The control-byte
// check then covers the whole raw string, fragment included.
Result<URL> Parse(std::string_view raw) {
  URL u;
  std::string_view rest = raw;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1), Encoding::Fragment);
    if (!frag) return Fail(frag.error());
    u.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7F) return Fail("invalid control character in URL");
  }
  // "" or "#x" yields a URL with at most a fragment.
  if (rest.empty()) return u;

  // Scheme: a letter followed by letters, digits, "+", "-" or ".", ended by ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A leading digit, '+', '-' or '.' means no scheme; the whole string is read as a path.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      // The scheme is lower-cased: "HTTP:" gives "http".
      u.scheme = std::string(rest.substr(0, i));
      for (char& ch : u.scheme)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
      rest = rest.substr(i + 1);
    }
    // Any other byte, such as '/' in "/a:b", ends the scan with no scheme.
    break;
  }

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // With a scheme and no leading slash the rest is opaque, e.g. "mailto:x@y" gives opaque "x@y".
  // Without a scheme, a colon in the first segment is refused.
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    auto seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) return Fail("first path segment in URL cannot contain colon");
  }

  // Without a scheme only exactly two slashes start an authority; "///x" stays a path.
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    std::string_view after;
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      after = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    rest = after;
    // The last '@' ends the userinfo, so an '@' inside the userinfo is allowed; the first colon in
    // it separates user from password.
    auto at = authority.rfind('@');
    std::string_view hostpart = at == std::string_view::npos ? authority : authority.substr(at + 1);
    auto host = ParseHost(hostpart);
    if (!host) return Fail(host.error());
    u.host = std::move(*host);
    if (at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      if (!ValidUserinfo(info)) return Fail("invalid userinfo");
      auto colon = info.find(':');
      auto name = Unescape(info.substr(0, colon), Encoding::UserPassword);
      if (!name) return Fail(name.error());
      if (colon == std::string_view::npos) {
        u.user = Userinfo::User(std::move(*name));
      } else {
        auto pass = Unescape(info.substr(colon + 1), Encoding::UserPassword);
        if (!pass) return Fail(pass.error());
        u.user = Userinfo::UserPassword(std::move(*name), std::move(*pass));
      }
    }
  }

  auto path = Unescape(rest, Encoding::Path);
  if (!path) return Fail(path.error());
  u.path = std::move(*path);
  // raw_path is kept only when escaping the decoded path does not give back the input: "/a%2Fb"
  // decodes to "/a/b", which escapes to "/a/b".
  if (Escape(u.path, Encoding::Path) != rest) u.raw_path = std::string(rest);
  return u;
}

// The last colon starts the port, and a bracketed host must end right before it: "[::1]:80" gives
// "::1" and "80", "a:b:80" is too many colons, and "host:" gives an empty port.
Result<HostPort> SplitHostPort(std::string_view hp) {
  auto err = [&](std::string_view why) { return Fail(fmt::format("address {}: {}", hp, why)); };
  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return err("missing port in address");
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return err("missing ']' in address");
    if (end + 1 == hp.size()) return err("missing port in address");
    if (end + 1 != i) return err(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return err("too many colons in address");
  }
  // j and k skip the one allowed '[' and ']', so any other bracket is refused.
  if (hp.substr(j).find('[') != std::string_view::npos) return err("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return err("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A host with a colon is bracketed: "::1" and "80" give "[::1]:80".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::optional<Userinfo> UserinfoOf(std::string_view user, std::string_view password) {
  // A password gives user and password even when user is empty; both empty gives no userinfo.
  if (!password.empty()) return Userinfo::UserPassword(std::string(user), std::string(password));
  if (!user.empty()) return Userinfo::User(std::string(user));
  return std::nullopt;
}

}  // namespace brimlet::url
