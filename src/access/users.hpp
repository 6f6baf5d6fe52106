#pragma once
// Who may log in: a users file of "name:hash" lines, the hash as crypt(3) writes it
// (yescrypt "$y$", bcrypt "$2b$", sha-512 "$6$"); never a clear password. Checking a
// password is deliberate CPU work, so it runs on the shared worker threads, not on the
// connection's event loop.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.hpp"

namespace brimlet::access {

class Users {
 public:
  // Reads the file; errors name the line and the problem, never a hash.
  static Result<Users> Load(const std::string& path);
  static Result<Users> Parse(std::string_view text, std::string_view name);

  // Whether name and password match an entry. An unknown name costs as much as a wrong
  // password, so the answer's timing does not tell which names exist.
  asio::awaitable<bool> Check(std::string name, std::string password) const;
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
