/*
 * Loads name:hash lines into a map, refusing a hash outside the accepted crypt(3) prefixes or one
 * that no password can produce, and checks passwords with crypt_r. Check counts requests across
 * every Users with one process-wide atomic, runs CheckNow on the workers and wipes its copy of the
 * password afterwards. An unknown name still pays for a crypt_r run against the first hash loaded.
 * ParsePlain splits a decoded AUTH PLAIN response into user and password.
 */
#include "access/users.hpp"

#include <crypt.h>

#include <atomic>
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
  // A null result or one starting with '*' means crypt_r failed, and counts as no match; the
  // comparison then takes the same time for every mismatch of equal length.
  if (out == nullptr || out[0] == '*') return false;
  const std::size_t n = std::strlen(out);
  return n == hash.size() && CRYPTO_memcmp(out, hash.data(), n) == 0;
}

// Whether some password can match: crypt(3) takes the hash as its setting and gives back
// one of the same length and salt, the rest in its alphabet.
bool Usable(const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  // A fixed probe password must yield a hash of the stored one's length, with the same text up to
  // the last '$', and the stored tail must use only crypt's alphabet. A bare salt such as
  // "$6$salt" fails: its output is much longer than the setting.
  const char* out = crypt_r("probe", hash.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return false;
  const std::string_view made(out), want(hash);
  const std::size_t cut = made.rfind('$');
  if (made.size() != want.size() || cut == std::string_view::npos || made.substr(0, cut) != want.substr(0, cut))
    return false;
  return want.find_first_not_of("./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", cut + 1) ==
         std::string_view::npos;
}

// Password checks queued or running on the workers, across every Users.
std::atomic<int>& ChecksInFlight() {
  // A function-local static, made once and shared by every Users in the process.
  static std::atomic<int> n{0};
  return n;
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
    // Skipped lines are still counted, so line numbers in errors match the file.
    if (line.empty() || line[0] == '#') continue;
    auto colon = line.find(':');
    // The hash is everything after the first colon, so a name cannot hold ':'; a colon at 0 means
    // an empty name.
    if (colon == std::string::npos || colon == 0) {
      return Fail(fmt::format("users file {} line {}: want name:hash", name, lineNo));
    }
    std::string user = line.substr(0, colon), hash = line.substr(colon + 1);
    if (!Supported(hash)) {
      return Fail(fmt::format("users file {} line {}: the hash must come from crypt(3) (yescrypt, bcrypt or sha-crypt)",
                              name, lineNo));
    }
    if (!Usable(hash)) {
      return Fail(fmt::format("users file {} line {}: no password can match the hash (only a salt, or a whole shadow line?)",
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

asio::awaitable<Users::Verdict> Users::Check(std::string name, std::string password) const {
  std::atomic<int>& checks = ChecksInFlight();
  // fetch_add returns the count before this one, so the 17th concurrent check sees 16, undoes its
  // increment and is refused without hashing.
  if (checks.fetch_add(1) >= kMaxChecks) {
    checks.fetch_sub(1);
    OPENSSL_cleanse(password.data(), password.size());
    co_return Verdict::kBusy;
  }
  const bool ok = co_await async::OffLoop([&] {
    const bool match = CheckNow(name, password);
    // The count drops on the worker right after hashing, not when the coroutine resumes, so a slow
    // loop does not hold a place.
    checks.fetch_sub(1);
    return match;
  });
  OPENSSL_cleanse(password.data(), password.size());
  co_return ok ? Verdict::kMatch : Verdict::kNoMatch;
}

std::optional<Credentials> ParsePlain(std::string_view decoded) {
  // For "\0bob\0pw" the authzid is empty, the user "bob" and the password "pw"; the password is
  // everything after the second NUL.
  auto first = decoded.find('\0');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = decoded.find('\0', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view authz = decoded.substr(0, first);
  Credentials c{std::string(decoded.substr(first + 1, second - first - 1)), std::string(decoded.substr(second + 1))};
  // An authzid naming another user, as in "admin\0bob\0pw", is refused, as is an empty user.
  if (c.user.empty() || (!authz.empty() && authz != c.user)) return std::nullopt;
  return c;
}

}  // namespace brimlet::access
