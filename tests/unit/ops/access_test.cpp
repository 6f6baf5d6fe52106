/*
 * Checks the access layer against real inputs. Networks parses a comma-separated list of CIDR
 * blocks and single addresses and answers membership, and IsLoopback classifies addresses. Users
 * parses a file of name:hash lines and verifies passwords either at once or as coroutines, with a
 * cap on concurrent checks. ParsePlain splits a PLAIN login response. Hash makes genuine crypt(3)
 * strings through libxcrypt, so the parser is fed real yescrypt, bcrypt and sha-crypt output.
 */
#include <gtest/gtest.h>

#include <crypt.h>

#include <map>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "access/networks.hpp"
#include "access/users.hpp"
#include "base/async.hpp"

namespace brimlet::access {
namespace {

TEST(Networks, Table) {
  auto nets = Networks::Parse("192.168.1.0/24, 10.0.0.5 ,fd00::/8");
  ASSERT_TRUE(nets) << nets.error().text();
  struct {
    const char* address;
    bool in;
  } cases[] = {{"192.168.1.77", true}, {"192.168.2.1", false}, {"10.0.0.5", true},      {"10.0.0.6", false},
               {"::ffff:192.168.1.9", true}, {"fd12::1", true}, {"fe80::1", false}, {"127.0.0.1", false}};
  for (const auto& c : cases) EXPECT_EQ(nets->Contains(asio::ip::make_address(c.address)), c.in) << c.address;
  // These all fail to parse: a prefix past 32 bits for IPv4 or 128 for IPv6, a missing or
  // non-numeric prefix, a word, and an empty list.
  for (const char* bad : {"10.0.0.0/33", "nope", "10.0.0.0/", "10.0.0.0/x", "::/129", ""}) {
    EXPECT_FALSE(Networks::Parse(bad)) << bad;
  }
  // A zero-length prefix covers every IPv4 address.
  EXPECT_TRUE(Networks::Parse("0.0.0.0/0")->Contains(asio::ip::make_address("8.8.8.8")));
  EXPECT_TRUE(IsLoopback(asio::ip::make_address("::ffff:127.0.0.2")));
  EXPECT_FALSE(IsLoopback(asio::ip::make_address("192.168.0.1")));
}

// A count of 0 asks crypt_gensalt_rn for the method's default cost, and a null random-bytes buffer
// lets it draw its own randomness; crypt_data starts zeroed as crypt_r needs.
std::string Hash(const char* password, const char* prefix) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt), nullptr);
  crypt_data data{};
  return crypt_r(password, salt, &data);
}

TEST(Users, HashesFromCrypt) {
  const std::string text = "# printers\nscanner:" + Hash("s3cret", "$y$") + "\nnas:" + Hash("pw2", "$2b$") + "\n";
  auto users = Users::Parse(text, "users");
  ASSERT_TRUE(users) << users.error().text();
  EXPECT_TRUE(users->CheckNow("scanner", "s3cret"));
  // A trailing space is part of the password, not trimmed.
  EXPECT_FALSE(users->CheckNow("scanner", "s3cret "));
  // Check is the coroutine form and RunSync drives it to its verdict; an unknown user yields
  // kNoMatch rather than an error.
  EXPECT_EQ(async::RunSync(users->Check("nas", "pw2")), Users::Verdict::kMatch);
  EXPECT_EQ(async::RunSync(users->Check("nobody", "pw2")), Users::Verdict::kNoMatch);
  // Errors carry the name passed to Parse and a 1-based line number. Blank lines are skipped but
  // still counted, an empty text has no line to cite, and a duplicate is reported at its second
  // occurrence.
  struct {
    std::string text;
    const char* error;
  } bad[] = {{"scanner:s3cret\n", "users file u line 1: the hash must come from crypt(3) (yescrypt, bcrypt or sha-crypt)"},
             {"\nnocolon\n", "users file u line 2: want name:hash"},
             {"", "users file u: no users"},
             {"a:" + Hash("x", "$6$") + "\na:" + Hash("y", "$6$") + "\n", "users file u line 2: a is listed twice"}};
  for (const auto& c : bad) {
    auto r = Users::Parse(c.text, "u");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(Users, HashesNoPasswordCanMatchAreRefusedWithTheirLine) {
  const std::string sha = Hash("pw", "$6$"), yes = Hash("pw", "$y$"), bf = Hash("pw", "$2b$");
  // Cutting after the last $ keeps the method and salt, as in $6$salt$, and drops the digest.
  const std::string shaSalt = sha.substr(0, sha.rfind('$') + 1), yesSalt = yes.substr(0, yes.rfind('$') + 1);
  // bf.substr(0, 29) keeps $2b$, a two-digit cost and $ (7 characters) plus the 22-character salt,
  // leaving no digest.
  const std::string hashes[] = {
      "$6$",                                        // a stub
      shaSalt,                                      // the salt without its hash
      yesSalt,
      bf.substr(0, 29),                             // bcrypt cut short
      sha + ":19000:0:99999:7:::",                  // a whole line of a shadow file
      shaSalt + std::string(86, '!'),               // right length, not crypt's alphabet
      "$6$" + std::string(40, 'x') + "$" + sha.substr(sha.rfind('$') + 1),  // a salt longer than sha-crypt reads
  };
  for (const auto& hash : hashes) {
    auto r = Users::Parse("# first\nok:" + bf + "\nbad:" + hash + "\n", "/etc/brimlet/users");
    ASSERT_FALSE(r) << hash;
    EXPECT_EQ(r.error().text(),
              "users file /etc/brimlet/users line 3: no password can match the hash (only a salt, or a whole shadow line?)");
  }
  // Complete hashes of every family are accepted, including sha-256 ($5$) and the $2y$ bcrypt
  // variant.
  for (const auto& hash : {sha, yes, bf, Hash("pw", "$5$"), Hash("pw", "$2y$")}) {
    EXPECT_TRUE(Users::Parse("u:" + hash + "\n", "u")) << hash;
  }
}

TEST(Users, ChecksBeyondTheCapAreTurnedAwayAtOnce) {
  // bcrypt at cost 10 keeps each check busy for tens of milliseconds.
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // Cost 10 is set explicitly so the spawned checks overlap in time.
  ASSERT_NE(crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt), nullptr);
  crypt_data data{};
  auto users = Users::Parse(std::string("u:") + crypt_r("pw", salt, &data) + "\n", "u");
  ASSERT_TRUE(users);
  asio::io_context loop;
  std::map<Users::Verdict, int> seen;
  // Three times the cap, all spawned on one io_context before it runs, so most of them find every
  // slot taken.
  constexpr int kChecks = 3 * Users::kMaxChecks;
  for (int i = 0; i < kChecks; ++i) {
    // Only check 0 carries the right password; the handler tallies each verdict and ignores any
    // exception.
    asio::co_spawn(loop, users->Check("u", i == 0 ? "pw" : "wrong"), [&](std::exception_ptr, Users::Verdict v) { ++seen[v]; });
  }
  loop.run();
  EXPECT_EQ(seen[Users::Verdict::kMatch], 1);
  // At least kChecks - kMaxChecks - 4 must be turned away; the margin of four tolerates a few more
  // than kMaxChecks being admitted.
  EXPECT_GE(seen[Users::Verdict::kBusy], kChecks - Users::kMaxChecks - 4);
  // Every check ends with exactly one of the three verdicts.
  EXPECT_EQ(seen[Users::Verdict::kMatch] + seen[Users::Verdict::kNoMatch] + seen[Users::Verdict::kBusy], kChecks);
}

TEST(Users, PlainResponses) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs in the std::string. The fields are authorization
  // identity, user and password, and an empty first field is accepted.
  auto c = ParsePlain("\0user\0pass"s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user, "user");
  EXPECT_EQ(c->password, "pass");
  // An authorization identity equal to the user passes. A different identity fails, as do an empty
  // user and a response without separators.
  EXPECT_TRUE(ParsePlain("user\0user\0pass"s));
  EXPECT_FALSE(ParsePlain("other\0user\0pass"s));
  EXPECT_FALSE(ParsePlain("\0\0pass"s));
  EXPECT_FALSE(ParsePlain("userpass"));
}

}  // namespace
}  // namespace brimlet::access
