#include "access/users.hpp"

#include <crypt.h>

#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/async.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"

namespace brimlet::access {

namespace {

bool Verify(const std::string& hash, std::string_view password) {
  // crypt_data is large; one per call keeps this reentrant.
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  const char* out = crypt_r(phrase.c_str(), hash.c_str(), data.get());
  OPENSSL_cleanse(phrase.data(), phrase.size());
  if (out == nullptr || out[0] == '*') return false;
  const std::size_t n = std::strlen(out);
  return n == hash.size() && CRYPTO_memcmp(out, hash.data(), n) == 0;
}

bool Supported(std::string_view hash) {
  return hash.starts_with("$y$") || hash.starts_with("$2b$") || hash.starts_with("$2y$") ||
         hash.starts_with("$6$") || hash.starts_with("$5$") || hash.starts_with("$gy$") || hash.starts_with("$7$");
}

}  // namespace

Result<Users> Users::Load(const std::string& path) {
  auto text = fs::ReadFile(path);
  if (!text) return Fail("users file " + path + ": " + text.error().text());
  return Parse(*text, path);
}

Result<Users> Users::Parse(std::string_view text, std::string_view name) {
  Users users;
  int lineNo = 0;
  for (const auto& raw : text::Split(text, "\n")) {
    ++lineNo;
    std::string line = text::TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      return Fail(fmt::format("users file {} line {}: want name:hash", name, lineNo));
    }
    std::string user = line.substr(0, colon), hash = line.substr(colon + 1);
    if (!Supported(hash)) {
      return Fail(fmt::format("users file {} line {}: the hash must come from crypt(3) (yescrypt, bcrypt or sha-crypt)",
                              name, lineNo));
    }
    if (users.hashes_.contains(user)) return Fail(fmt::format("users file {} line {}: {} is listed twice", name, lineNo, user));
    if (users.dummy_.empty()) users.dummy_ = hash;
    users.hashes_.emplace(std::move(user), std::move(hash));
  }
  if (users.hashes_.empty()) return Fail(fmt::format("users file {}: no users", name));
  return users;
}

bool Users::CheckNow(std::string_view name, std::string_view password) const {
  auto it = hashes_.find(name);
  if (it == hashes_.end()) {
    (void)Verify(dummy_, password);
    return false;
  }
  return Verify(it->second, password);
}

asio::awaitable<bool> Users::Check(std::string name, std::string password) const {
  bool ok = co_await async::OffLoop([&] { return CheckNow(name, password); });
  OPENSSL_cleanse(password.data(), password.size());
  co_return ok;
}

std::optional<Credentials> ParsePlain(std::string_view decoded) {
  auto first = decoded.find('\0');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = decoded.find('\0', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view authz = decoded.substr(0, first);
  Credentials c{std::string(decoded.substr(first + 1, second - first - 1)), std::string(decoded.substr(second + 1))};
  if (c.user.empty() || (!authz.empty() && authz != c.user)) return std::nullopt;
  return c;
}

}  // namespace brimlet::access
