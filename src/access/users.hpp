#pragma once
// Who may log in: a users file of "name:hash" lines, the hash as crypt(3) writes it
// (yescrypt "$y$", bcrypt "$2b$", sha-512 "$6$"); never a clear password. Checking a
// password is deliberate CPU work, so it runs on the shared worker threads, not on the
// connection's event loop, and only so many checks may wait there.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.hpp"

namespace brimlet::access {

class Users {
 public:
  // Checks queued or running at once in the process; more are turned away.
  static constexpr int kMaxChecks = 16;
  enum class Verdict { kMatch, kNoMatch, kBusy };

  // Reads the file; errors name the line and the problem, never a hash. A hash that no
  // password can match (a bare salt, a locked or copied shadow entry) is an error too.
  static Result<Users> Load(const std::string& path);
  static Result<Users> Parse(std::string_view text, std::string_view name);

  // Whether name and password match an entry, checked on the workers; kBusy, without a
  // check, while kMaxChecks others are queued or running. An unknown name is checked
  // against a stand-in hash, so it costs about as much as a wrong password.
  asio::awaitable<Verdict> Check(std::string name, std::string password) const;
  // The same, blocking (for tests and tools).
  bool CheckNow(std::string_view name, std::string_view password) const;

  std::size_t size() const { return hashes_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> hashes_;
  std::string dummy_;  // a hash of the file's first kind, for unknown names
};

// The credentials of an AUTH PLAIN response (base64 already decoded): authzid NUL authcid
// NUL password. Nullopt when it is not of that form or the authzid names someone else.
struct Credentials {
  std::string user;
  std::string password;
};
std::optional<Credentials> ParsePlain(std::string_view decoded);

}  // namespace brimlet::access
