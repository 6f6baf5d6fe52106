/*
 * Unit tests for address allow-lists, the users file of crypt(3) hashes, the per-address
 * failed-login limiter and PLAIN credential parsing. FailedLogins runs on a clock the test
 * supplies through Record, so windows of seconds are checked exactly. Its log sink stores lines
 * for Take to compare. The turn-taking tests drive asio loops by hand with poll and restart, which
 * fixes the order in which coroutines resume.
 */
#include <gtest/gtest.h>

#include <crypt.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "access/failed_logins.hpp"
#include "access/networks.hpp"
#include "access/users.hpp"
#include "base/async.hpp"

namespace brimlet::access {
namespace {

TEST(Networks, Table) {
  // Spaces around entries are tolerated, and a bare address counts as a single host.
  auto nets = Networks::Parse("192.168.1.0/24, 10.0.0.5 ,fd00::/8");
  ASSERT_TRUE(nets) << nets.error().text();
  struct {
    const char* address;
    bool in;
  } cases[] = {{"192.168.1.77", true}, {"192.168.2.1", false}, {"10.0.0.5", true},      {"10.0.0.6", false},
               {"::ffff:192.168.1.9", true}, {"fd12::1", true}, {"fe80::1", false}, {"127.0.0.1", false}};
  for (const auto& c : cases) EXPECT_EQ(nets->Contains(asio::ip::make_address(c.address)), c.in) << c.address;
  // Rejected: prefixes over 32 for IPv4 or 128 for IPv6, a missing or non-numeric prefix, an
  // unparsable address and empty input.
  for (const char* bad : {"10.0.0.0/33", "nope", "10.0.0.0/", "10.0.0.0/x", "::/129", ""}) {
    EXPECT_FALSE(Networks::Parse(bad)) << bad;
  }
  EXPECT_TRUE(Networks::Parse("0.0.0.0/0")->Contains(asio::ip::make_address("8.8.8.8")));
  EXPECT_TRUE(IsLoopback(asio::ip::make_address("::ffff:127.0.0.2")));
  EXPECT_FALSE(IsLoopback(asio::ip::make_address("192.168.0.1")));
}

std::string Hash(const char* password, const char* prefix) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A count of 0 asks for the method's default cost.
  EXPECT_NE(crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt), nullptr);
  crypt_data data{};
  // crypt_r returns a pointer into the local data, so it is copied into the returned string before
  // data goes away.
  return crypt_r(password, salt, &data);
}

TEST(Users, HashesFromCrypt) {
  // The "#" line is a comment; one yescrypt and one bcrypt hash show that both methods are read
  // from one file.
  const std::string text = "# printers\nscanner:" + Hash("s3cret", "$y$") + "\nnas:" + Hash("pw2", "$2b$") + "\n";
  auto users = Users::Parse(text, "users");
  ASSERT_TRUE(users) << users.error().text();
  EXPECT_TRUE(users->CheckNow("scanner", "s3cret"));
  // The trailing space is part of the password, so this must not match.
  EXPECT_FALSE(users->CheckNow("scanner", "s3cret "));
  EXPECT_EQ(async::RunSync(users->Check("nas", "pw2")), Users::Verdict::kMatch);
  EXPECT_EQ(async::RunSync(users->Check("nobody", "pw2")), Users::Verdict::kNoMatch);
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
  // Each salt keeps everything up to and including the last '$', so it has a valid prefix but no
  // hash.
  const std::string shaSalt = sha.substr(0, sha.rfind('$') + 1), yesSalt = yes.substr(0, yes.rfind('$') + 1);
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
  // Complete hashes of each accepted method still parse, so the checks above reject only the
  // broken forms.
  for (const auto& hash : {sha, yes, bf, Hash("pw", "$5$"), Hash("pw", "$2y$")}) {
    EXPECT_TRUE(Users::Parse("u:" + hash + "\n", "u")) << hash;
  }
}

TEST(Users, ChecksBeyondTheCapAreTurnedAwayAtOnce) {
  // bcrypt at cost 10 keeps each check busy for tens of milliseconds.
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  ASSERT_NE(crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt), nullptr);
  crypt_data data{};
  auto users = Users::Parse(std::string("u:") + crypt_r("pw", salt, &data) + "\n", "u");
  ASSERT_TRUE(users);
  asio::io_context loop;
  std::map<Users::Verdict, int> seen;
  // All checks are spawned before the loop runs, so most find the cap already full.
  constexpr int kChecks = 3 * Users::kMaxChecks;
  for (int i = 0; i < kChecks; ++i) {
    // Only the first check uses the right password, so exactly one kMatch is expected.
    asio::co_spawn(loop, users->Check("u", i == 0 ? "pw" : "wrong"), [&](std::exception_ptr, Users::Verdict v) { ++seen[v]; });
  }
  loop.run();
  EXPECT_EQ(seen[Users::Verdict::kMatch], 1);
  EXPECT_GE(seen[Users::Verdict::kBusy], kChecks - Users::kMaxChecks - 4);
  // Every check ends with one of the three verdicts; none is lost or counted twice.
  EXPECT_EQ(seen[Users::Verdict::kMatch] + seen[Users::Verdict::kNoMatch] + seen[Users::Verdict::kBusy], kChecks);
}

// A record with a clock of its own, its lines captured.
struct Record {
  // lines is declared before logins, so it already exists when the sink lambda captured here is
  // stored and later called.
  explicit Record(FailedLogins::Limits limits = {})
      : logins(limits, [this](std::string_view line) { lines.emplace_back(line); }) {}
  // One failed login from address (a host, port 40000) at t seconds; false when it was refused unchecked.
  bool Fail(const char* address, double t) {
    auto attempt = logins.Begin(asio::ip::make_address(address), At(t));
    if (!attempt) return false;
    attempt.Failed("mallory", std::string(address) + ":40000", At(t));
    return true;
  }
  static FailedLogins::Clock::time_point At(double t) {
    // At(599.9) is the clock's epoch plus 3600 s plus 599.9 s; the fraction is kept by converting
    // from a double duration.
    return FailedLogins::Clock::time_point() + std::chrono::hours(1) +
           std::chrono::duration_cast<FailedLogins::Clock::duration>(std::chrono::duration<double>(t));
  }
  std::vector<std::string> Take() { return std::exchange(lines, {}); }
  std::vector<std::string> lines;
  FailedLogins logins;
};

TEST(FailedLogins, TenWithinTheWindowShutTheAddressOutUntilTheOldestIsOutOfIt) {
  Record r;
  // The failures land at 0, 10, ..., 90 seconds, all within one window.
  for (int i = 0; i < FailedLogins::kMaxFailures; ++i) EXPECT_TRUE(r.Fail("192.0.2.1", 10 * i)) << i;
  struct {
    const char* address;
    double t;
    bool checked;
  } steps[] = {
      {"192.0.2.1", 100, false},          // shut out
      {"::ffff:192.0.2.1", 120, false},   // the same client through an IPv6 socket
      {"192.0.2.2", 130, true},           // another address is not
      {"192.0.2.1", 599.9, false},        // the first failure is still within the 10 minutes
      {"192.0.2.1", 600, true},           // now it is not: one more chance, spent
      {"192.0.2.1", 605, false},
      {"192.0.2.1", 610, true},           // the second failure (at 10 s) is out too
      {"192.0.2.1", 611, false},
  };
  // At 600 the failure at 0 has left the window, which frees one slot; that attempt fails and
  // fills it again, so 605 is refused until the failure at 10 leaves at 610.
  for (const auto& s : steps) EXPECT_EQ(r.Fail(s.address, s.t), s.checked) << s.address << " at " << s.t;
}

TEST(FailedLogins, ChecksInProgressCountAsFailures) {
  Record r;
  const auto a = asio::ip::make_address("2001:db8::7");
  std::vector<FailedLogins::Attempt> running;
  for (int i = 0; i < FailedLogins::kMaxFailures; ++i) {
    // Attempts that have begun and not yet ended count against the address.
    running.push_back(r.logins.Begin(a, Record::At(0)));
    ASSERT_TRUE(running.back()) << i;
  }
  // With all slots held by running attempts, even a first check is refused.
  EXPECT_FALSE(r.logins.Begin(a, Record::At(0)));
  running.back().Release();  // a success, or no check after all
  EXPECT_TRUE(r.logins.Begin(a, Record::At(0)));
  running.pop_back();  // an attempt dropped unended counts for nothing either
  EXPECT_TRUE(r.logins.Begin(a, Record::At(0)));
}

TEST(FailedLogins, LoggedOnceAMinuteWithACount) {
  Record r;
  struct {
    double t;
    std::vector<std::string> lines;
  } steps[] = {
      {0, {"Login failed for \"mallory\" from 192.0.2.9:40000"}},
      {20, {}},
      {59, {}},
      {61, {"Login failed 2 more times from 192.0.2.9", "Login failed for \"mallory\" from 192.0.2.9:40000"}},
      {62, {}},
      {200, {"Login failed 1 more time from 192.0.2.9", "Login failed for \"mallory\" from 192.0.2.9:40000"}},
      {201, {}},
      {202, {}},
      {203, {}},
      {204, {"Login failed 4 more times from 192.0.2.9",  // the tenth within 10 minutes
             "Too many failed logins from 192.0.2.9: its logins are refused for up to 600s"}},
      {205, {}},  // refused unchecked: not a failure
  };
  for (const auto& s : steps) {
    r.Fail("192.0.2.9", s.t);
    EXPECT_EQ(r.Take(), s.lines) << "at " << s.t;
  }
}

TEST(FailedLogins, BoundedWhileAnAddressShutOutStaysShutOut) {
  // At most 64 addresses are tracked.
  Record r({.max_addresses = 64});
  for (int i = 0; i < FailedLogins::kMaxFailures; ++i) r.Fail("198.51.100.1", i);
  r.Take();
  // An attacker rotating addresses, one failure each.
  for (int i = 0; i < 5000; ++i) {
    const std::string address = fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255);
    // Failures come 0.01 s apart, between 10 s and about 60 s, all inside the window of the
    // shut-out address.
    r.Fail(address.c_str(), 10 + i * 0.01);
    ASSERT_LE(r.logins.size(), 64u);
  }
  // Still shut out: addresses with fewer failures made room.
  EXPECT_FALSE(r.Fail("198.51.100.1", 70));
  // By 610 s the failures at 0 to 9 s have left the window, so one check is allowed again.
  EXPECT_TRUE(r.Fail("198.51.100.1", 610));
  // Every address's failure was logged as it came: none was left uncounted.
  EXPECT_EQ(r.lines.size(), 5001u);
}

TEST(FailedLogins, OneCheckAtATimeFromAnAddressTheOthersWaitTheirTurn) {
  Record r;
  asio::io_context loop;
  std::vector<std::string> order;
  auto login = [&](const char* address, std::string name, std::chrono::milliseconds takes) -> asio::awaitable<void> {
    // Begin is called without a time here; the attempt lives until the coroutine ends.
    auto attempt = r.logins.Begin(asio::ip::make_address(address));
    co_await attempt.Turn();
    order.push_back(name + " checks");
    asio::steady_timer check(co_await asio::this_coro::executor, takes);
    co_await check.async_wait(asio::use_awaitable);
    order.push_back(name + " done");
  };
  asio::co_spawn(loop, login("192.0.2.5", "a1", std::chrono::milliseconds(60)), asio::detached);
  asio::co_spawn(loop, login("192.0.2.5", "a2", std::chrono::milliseconds(10)), asio::detached);
  asio::co_spawn(loop, login("192.0.2.6", "b1", std::chrono::milliseconds(10)), asio::detached);
  loop.run();
  // a2 shares a1's address and starts only after a1 is done, while b1 on another address runs
  // alongside a1.
  EXPECT_EQ(order, (std::vector<std::string>{"a1 checks", "b1 checks", "b1 done", "a1 done", "a2 checks", "a2 done"}));
}

TEST(FailedLogins, ALoginThatGoesAwayWhileWaitingPassesTheTurnOn) {
  const auto a = asio::ip::make_address("192.0.2.5");
  // Each pass covers one case: the leaving login either has the turn passed to it or is still
  // queued when it goes.
  for (bool granted : {false, true}) {
    Record r;
    asio::io_context loop;
    auto first = r.logins.Begin(a);
    asio::co_spawn(loop, first.Turn(), asio::detached);
    // The first login takes the turn at once and keeps it until Release.
    loop.poll();
    loop.restart();
    // A login on a loop that ends while it waits, as when the relay stops.
    auto gone = std::make_unique<asio::io_context>();
    asio::co_spawn(
        *gone,
        [&]() -> asio::awaitable<void> {
          auto attempt = r.logins.Begin(a);
          co_await attempt.Turn();
          ADD_FAILURE() << "resumed";
        },
        asio::detached);
    // Queues behind the first login on a loop that is never run again.
    gone->poll();
    bool lastChecked = false;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          auto attempt = r.logins.Begin(a);
          co_await attempt.Turn();
          lastChecked = true;
        },
        asio::detached);
    // The last login queues behind both and cannot proceed yet.
    loop.poll();
    loop.restart();
    if (granted) first.Release();  // the turn goes to the one going away, which hands it on
    // Destroying the io_context destroys the suspended coroutine together with its attempt.
    gone.reset();
    loop.poll();
    loop.restart();
    // When granted, the departing attempt handed the turn on; otherwise the last login still waits
    // behind the first.
    EXPECT_EQ(lastChecked, granted);
    first.Release();  // or, when it left the queue, the turn comes straight from the first
    loop.run();
    EXPECT_TRUE(lastChecked) << granted;
  }
}

TEST(Users, PlainResponses) {
  using namespace std::string_literals;
  // The three fields are split on NUL: an empty first field or one equal to the user is accepted,
  // a different one is refused, and so are an empty user or input with no NULs.
  auto c = ParsePlain("\0user\0pass"s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user, "user");
  EXPECT_EQ(c->password, "pass");
  EXPECT_TRUE(ParsePlain("user\0user\0pass"s));
  EXPECT_FALSE(ParsePlain("other\0user\0pass"s));
  EXPECT_FALSE(ParsePlain("\0\0pass"s));
  EXPECT_FALSE(ParsePlain("userpass"));
}

}  // namespace
}  // namespace brimlet::access
