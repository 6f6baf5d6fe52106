#pragma once
// Our URL parser and writer: generic URL syntax with component-wise escaping,
// form-encoded query values, and host/port splitting for listen addresses.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace brimlet::url {

struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;

  static Userinfo User(std::string name) { return {std::move(name), {}, false}; }
  static Userinfo UserPassword(std::string name, std::string pass) { return {std::move(name), std::move(pass), true}; }
  // The escaped "user[:password]" form.
  std::string String() const;
  bool operator==(const Userinfo&) const = default;
};

// User information with the password when it is not empty, else with the user alone when
// that is not empty, else none.
std::optional<Userinfo> UserinfoOf(std::string_view user, std::string_view password);

// Query values: key to all its values in order. std::map keeps keys sorted.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // First value of key, or empty.
  std::string Get(std::string_view key) const;
  void Set(const std::string& key, std::string value) { map_[key] = {std::move(value)}; }
  void Add(const std::string& key, std::string value) { map_[key].push_back(std::move(value)); }
  void Del(const std::string& key) { map_.erase(key); }
  bool Has(const std::string& key) const { return map_.count(key) != 0; }
  const std::vector<std::string>* Find(const std::string& key) const;
  // Form-encoded text with keys in byte order.
  std::string Encode() const;
  bool empty() const { return map_.empty(); }

  Map& map() & { return map_; }
  const Map& map() const& { return map_; }
  // By value on temporaries, so "for (auto& kv : u.Query().map())" stays valid.
  Map map() && { return std::move(map_); }
  bool operator==(const Values&) const = default;

 private:
  Map map_;
};

struct URL {
  std::string scheme;  // lower case
  std::string opaque;
  std::optional<Userinfo> user;
  std::string host;      // "host:port" as written, brackets kept for IPv6
  std::string path;      // decoded
  std::string raw_path;  // the written form, when it differs from the default escaping
  bool force_query = false;
  std::string raw_query;
  std::string fragment;  // decoded

  // Host without port and without IPv6 brackets.
  std::string Hostname() const;
  // Port text, or empty when none is written.
  std::string Port() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // Parses raw_query leniently: malformed pairs are dropped.
  Values Query() const;
  void SetPath(std::string p);
  std::string String() const;
  bool operator==(const URL&) const = default;
};

// Parses a URL. The error names the reason only, never the URL.
Result<URL> Parse(std::string_view raw);

// Parses form-encoded query text. Pairs holding ';', empty pairs and pairs with bad
// escapes are dropped; the error is the first such problem.
Values ParseQuery(std::string_view raw, Error* first_error = nullptr);

enum class Encoding { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

std::string Escape(std::string_view s, Encoding mode);
Result<std::string> Unescape(std::string_view s, Encoding mode);
inline std::string QueryEscape(std::string_view s) { return Escape(s, Encoding::QueryComponent); }
inline std::string PathEscape(std::string_view s) { return Escape(s, Encoding::PathSegment); }
inline Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Encoding::QueryComponent); }

struct HostPort {
  std::string host;
  std::string port;
};
// Splits "host:port" (IPv6 hosts in brackets); the error says what is wrong.
Result<HostPort> SplitHostPort(std::string_view hostport);
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace brimlet::url
