// How long a failed login takes to be answered, over a loopback client.

#include <crypt.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "peers/listener_harness.hpp"

namespace brimlet::smtp::server::testing {
namespace {

std::string Hash(const char* prefix, unsigned long cost) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn(prefix, cost, nullptr, 0, salt, sizeof salt), nullptr);
  crypt_data data{};
  return crypt_r("right", salt, &data);
}

std::string Plain(const std::string& user, const std::string& password) {
  const std::string response = std::string(1, '\0') + user + '\0' + password;
  std::string out(4 * ((response.size() + 2) / 3) + 1, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(response.data()), static_cast<int>(response.size())));
  return "AUTH PLAIN " + out;
}

TEST(Login, FailuresAreAnsweredAtAFixedTimeAfterTheCheckBeganWhateverTheHash) {
  // A bcrypt cost that makes one check take a good while here; the sha-crypt user is fast,
  // and an unknown name is checked against the first (sha-crypt) line.
  const std::string fast = Hash("$6$", 0);
  std::string slow;
  std::chrono::steady_clock::duration slowTook{};
  for (unsigned long cost = 10; cost <= 16 && slowTook < 150ms; ++cost) {
    slow = Hash("$2b$", cost);
    const auto start = std::chrono::steady_clock::now();
    crypt_data data{};
    crypt_r("wrong", slow.c_str(), &data);
    slowTook = std::chrono::steady_clock::now() - start;
  }
  ASSERT_GE(slowTook, 150ms);
  auto users = access::Users::Parse("fast:" + fast + "\nslow:" + slow + "\n", "users");
  ASSERT_TRUE(users) << users.error().text();
  Options o;
  o.users = std::make_shared<const Live<access::Users>>(std::make_shared<const access::Users>(std::move(*users)));
  o.login_failure_delay = std::chrono::duration_cast<std::chrono::milliseconds>(2 * slowTook + 200ms);
  TestServer s(o);
  for (const char* name : {"fast", "slow", "nobody", "slow"}) {
    Client c(s.port);
    c.Reply();
    c.Cmd("EHLO relaytest");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.Cmd(Plain(name, "wrong")), "535 5.7.8 Authentication credentials invalid");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, o.login_failure_delay) << name;
    // Without the fixed time the slow hash would add slowTook.
    EXPECT_LT(took, o.login_failure_delay + slowTook / 2) << name;
  }
}

}  // namespace
}  // namespace brimlet::smtp::server::testing
