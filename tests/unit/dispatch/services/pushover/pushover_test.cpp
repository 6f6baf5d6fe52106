#include "base/async.hpp"
#include "dispatch/services/pushover/pushover.hpp"

#include <gtest/gtest.h>

#include "cli/docs.hpp"
#include "dispatch/router/router.hpp"
#include "peers/service_peer.hpp"

namespace brimlet::services::pushover {
namespace {

using Peer = brimlet::testpeers::ServicePeer;
using testpeers::SendNow;

constexpr const char* kHost = "api.pushover.net";

// One TLS peer standing in for the Pushover API; it answers 200.
class Pushover : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() { Start({kHost}); }
};

TEST_F(Pushover, PostsOneFormForAllDevices) {
  auto s = Make("pushover://Token:app%2Btok@userkey/?devices=phone,tablet&title=Build+failed&priority=1");
  ASSERT_TRUE(SendNow(*s, "disk full & 100% used").ok());
  auto r = peer().Next();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/1/messages.json");
  EXPECT_EQ(r.Header("Host"), kHost);
  EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.HeaderNames(), (std::vector<std::string>{"Content-Length", "Content-Type", "Host", "User-Agent"}));
  EXPECT_EQ(r.body,
            "device=phone%2Ctablet&message=disk+full+%26+100%25+used&priority=1&title=Build+failed"
            "&token=app%2Btok&user=userkey");
}

TEST_F(Pushover, FormFields) {
  struct Case {
    std::string query, body;
  } cases[] = {
      {"", "device=&message=m&priority=0&token=t&user=u"},
      {"devices=", "device=&message=m&priority=0&token=t&user=u"},
      {"devices=one", "device=one&message=m&priority=0&token=t&user=u"},
      {"priority=-2", "device=&message=m&priority=-2&token=t&user=u"},
      {"priority=-1", "device=&message=m&priority=-1&token=t&user=u"},
      {"priority=2", "device=&message=m&token=t&user=u"},
      {"priority=-3", "device=&message=m&token=t&user=u"},
      {"title=", "device=&message=m&priority=0&token=t&user=u"},
      {"title=Hi", "device=&message=m&priority=0&title=Hi&token=t&user=u"},
  };
  for (const auto& c : cases) {
    auto s = Make("pushover://:t@u?" + c.query);
    ASSERT_TRUE(SendNow(*s, "m").ok()) << c.query;
    EXPECT_EQ(peer().Next().body, c.body) << c.query;
  }
}

TEST_F(Pushover, ParamsChangeTheStoredConfiguration) {
  auto s = Make("pushover://:t@u?title=First");
  types::Params params{{"title", "Second"}, {"devices", "d1,d2"}};
  ASSERT_TRUE(SendNow(*s, "a", &params).ok());
  EXPECT_EQ(peer().Next().body, "device=d1%2Cd2&message=a&priority=0&title=Second&token=t&user=u");
  ASSERT_TRUE(SendNow(*s, "b").ok());
  EXPECT_EQ(peer().Next().body, "device=d1%2Cd2&message=b&priority=0&title=Second&token=t&user=u");
  types::Params bad{{"message", "x"}};
  EXPECT_EQ(SendNow(*s, "c", &bad).text(), "message is not a valid config key [devices priority title]");
}

TEST_F(Pushover, StatusOtherThan200Fails) {
  auto s = Make("pushover://:secret-token@u?devices=a,b%22c");
  struct Case {
    int status;
    std::string reason, body, want;
  } cases[] = {
      {429, "Too Many Requests", R"({"status":0})",
       R"(failed to send notifications to pushover devices: failed to send notification to pushover device "a,b\"c", response status "429 Too Many Requests")"},
      {201, "", "",
       R"(failed to send notifications to pushover devices: failed to send notification to pushover device "a,b\"c", response status "201 Created")"},
      {200, "", "not even json", ""},
  };
  for (const auto& c : cases) {
    peer().Push(c.status, c.reason, c.body);
    EXPECT_EQ(SendNow(*s, "m").text(), c.want);
    peer().Next();
  }
}

TEST(PushoverConfig, TransportFailureKeepsTheTokenOut) {
  testpeers::ExpectTransportErrors<Service>(
      "pushover://:secret-token@u", kHost,
      {.refused = "failed to send notifications to pushover devices: connection refused",
       .dropped = "failed to send notifications to pushover devices: server closed the connection without a reply"});

  // The transport error stays reachable.
  Peer own(true, {kHost});  // a fresh connection, so the client does not retry on a reused one
  Error err;
  auto s = testpeers::Ready<Service>("pushover://:secret-token@u", own.ClientFor(kHost), &err);
  ASSERT_TRUE(err.ok());
  own.PushDrop();
  EXPECT_FALSE(SendNow(*s, "m").cause().ok());
  own.Next();
}

TEST(PushoverConfig, URLErrors) {
  testpeers::ExpectURLErrors<Config>({
      {"pushover://userkey", "token missing from config URL"},
      {"pushover://Token@userkey", "token missing from config URL"},
      {"pushover://Token:@userkey", "token missing from config URL"},
      {"pushover://:tok@", "user missing from config URL"},
      {"pushover://", "user missing from config URL"},
      {"pushover://u?foo=1", "foo is not a valid config key [devices priority title]"},
      {"pushover://?priority=x", "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"pushover://:t@u?priority=128", "strconv.ParseInt: parsing \"128\": value out of range"},
      {"pushover://:t@u?priority=-128", ""},
  });
}

TEST(PushoverConfig, GetURLRoundTrips) {
  auto fields = [](const Config& c) { return std::tie(c.Token, c.User, c.Devices, c.Priority, c.Title); };
  testpeers::ExpectRoundTrips<Config>(fields, {
      {"pushover://:tok@user", "pushover://Token:tok@user?"},
      {"pushover://anyone:t%2Fk@user:99/ignored?devices=a,b&priority=-1&title=T+1",
       "pushover://Token:t%2Fk@user:99?devices=a%2Cb&priority=-1&title=T+1"},
      {"pushover://:tok@user?priority=5", "pushover://Token:tok@user?priority=5"},
  });
}

TEST(PushoverConfig, RegisteredAndDocumented) {
  testpeers::ExpectRegisteredAndDocumented<Service>("pushover", {
      "  Token            password\n  User             host\n",
      "  devices  default: \"\"\n  priority  default: \"0\"\n",
  });
}

}  // namespace
}  // namespace brimlet::services::pushover
