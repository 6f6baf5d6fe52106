#include "dispatch/services/ifttt/ifttt.hpp"

#include <gtest/gtest.h>

#include "base/async.hpp"
#include "dispatch/send.hpp"
#include "cli/docs.hpp"
#include "dispatch/router/router.hpp"
#include "peers/webhooks.hpp"

namespace brimlet::services::ifttt {
namespace {

using namespace webhooktest;

constexpr const char* kHost = "maker.ifttt.com";
constexpr const char* kKeys = "[events messagevalue title titlevalue value1 value2 value3]";
const std::string kMessageValue = "invalid value for messagevalue: only values 1-3 are supported";
const std::string kTitleValue = "invalid value for titlevalue: only values 1-3 or 0 (for disabling) are supported";
const std::string kSameValue = "titlevalue cannot use the same number as messagevalue";

class IFTTT : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() { Start({kHost}); }
};

TEST_F(IFTTT, EveryEventGetsTheSameBody) {
  auto s = Make("ifttt://K3y:99?events=first,second");
  ASSERT_TRUE(SendNow(*s, "a & <b>").ok());
  for (const char* event : {"first", "second"}) {
    auto r = peer().Next();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, std::string("/trigger/") + event + "/with/key/K3y");
    EXPECT_EQ(r.Header("Host"), kHost);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"value1":"","value2":"a \u0026 \u003cb\u003e","value3":""})");
  }
}

TEST_F(IFTTT, SelectorsPlaceMessageAndTitle) {
  struct Case {
    std::string query;
    types::Params params;
    std::string body;
  } cases[] = {
      {"messagevalue=1&value2=fixed", {}, R"({"value1":"m","value2":"fixed","value3":""})"},
      {"titlevalue=3&title=T", {}, R"({"value1":"","value2":"m","value3":"T"})"},
      {"titlevalue=0&title=T", {}, R"({"value1":"","value2":"m","value3":""})"},
      {"value1=a&value2=b&value3=c", {}, R"({"value1":"a","value2":"m","value3":"c"})"},
      {"value1=a", {{"value1", "p"}, {"value3", ""}}, R"({"value1":"p","value2":"m","value3":""})"},
      {"messagevalue=1&value1=a", {{"value1", "p"}}, R"({"value1":"m","value2":"","value3":""})"},
      {"titlevalue=1", {{"title", "PT"}, {"value1", "p"}}, R"({"value1":"PT","value2":"m","value3":""})"},
      {"", {{"messagevalue", "3"}, {"titlevalue", "2"}, {"title", "t"}}, R"({"value1":"","value2":"t","value3":"m"})"},
  };
  for (auto& c : cases) {
    auto s = Make("ifttt://K3y?events=e&" + c.query);
    ASSERT_TRUE(SendNow(*s, "m", &c.params).ok()) << c.query;
    EXPECT_EQ(peer().Next().body, c.body) << c.query;
  }
}

TEST_F(IFTTT, ParamsStayForLaterSends) {
  auto s = Make("ifttt://K3y?events=e&titlevalue=1");
  types::Params params{{"title", "T"}, {"events", "x,y"}};
  ASSERT_TRUE(SendNow(*s, "m", &params).ok());
  EXPECT_EQ(peer().Next().target, "/trigger/x/with/key/K3y");
  EXPECT_EQ(peer().Next().target, "/trigger/y/with/key/K3y");
  ASSERT_TRUE(SendNow(*s, "m").ok());
  EXPECT_EQ(peer().Next().body, R"({"value1":"T","value2":"m","value3":""})");
  peer().Next();
  types::Params bad{{"message", "x"}};
  EXPECT_EQ(SendNow(*s, "m", &bad).text(), std::string("message is not a valid config key ") + kKeys);
}

// Params can move a selector after the URL was checked; such a send fails before any request.
TEST_F(IFTTT, SelectorsMovedByParamsFailTheSend) {
  struct Case {
    types::Params params;
    std::string want;
  } cases[] = {
      {{{"messagevalue", "0"}}, kMessageValue},
      {{{"messagevalue", "4"}}, kMessageValue},
      {{{"messagevalue", "255"}}, kMessageValue},
      {{{"titlevalue", "4"}}, kTitleValue},
      {{{"titlevalue", "2"}}, kSameValue},
      {{{"messagevalue", "1"}, {"titlevalue", "1"}}, kSameValue},
      {{{"messagevalue", "256"}}, "strconv.ParseUint: parsing \"256\": value out of range"},
  };
  for (auto& c : cases) {
    auto s = Make("ifttt://K3y?events=e");
    EXPECT_EQ(SendNow(*s, "m", &c.params).text(), c.want);
  }
}

TEST_F(IFTTT, FirstFailingEventStopsTheLoop) {
  auto s = Make("ifttt://K3y?events=a,b,c");
  peer().Push(204);
  peer().Push(404, "Not Found", std::string(2 << 20, 'x'));
  EXPECT_EQ(SendNow(*s, "m").text(), "failed to send IFTTT event \"b\": got response status code 404 Not Found");
  EXPECT_EQ(peer().Next().target, "/trigger/a/with/key/K3y");
  EXPECT_EQ(peer().Next().target, "/trigger/b/with/key/K3y");
  struct Case {
    int status;
    std::string want;
  } cases[] = {{299, ""}, {300, "got response status code 300 Multiple Choices"},
               {401, "got response status code 401 Unauthorized"}};
  auto one = Make("ifttt://K3y?events=a");
  for (const auto& c : cases) {
    peer().Push(c.status);
    Error err = SendNow(*one, "m");
    EXPECT_EQ(err.text(), c.want.empty() ? "" : "failed to send IFTTT event \"a\": " + c.want);
    peer().Next();
  }
}

TEST(IFTTTConfig, TransportFailureIsTheReasonOnly) {
  // With two events the first failure ends the send.
  const std::string prefix = "failed to send IFTTT event \"a\": ";
  for (const char* raw : {"ifttt://S3cret?events=a", "ifttt://S3cret?events=a,b"}) {
    ExpectTransportErrors<Service>(raw, kHost,
                                   {.refused = prefix + "connection refused",
                                    .dropped = prefix + "server closed the connection without a reply"});
  }
}

TEST(IFTTTConfig, URLErrors) {
  testpeers::ExpectURLErrors<Service>({
      {"ifttt://K?events=a&messagevalue=0", kMessageValue},
      {"ifttt://K?events=a&messagevalue=4", kMessageValue},
      {"ifttt://K?events=a&titlevalue=4", kTitleValue},
      {"ifttt://K?events=a&titlevalue=2", kSameValue},
      {"ifttt://K?events=a&messagevalue=3&titlevalue=3", kSameValue},
      {"ifttt://K?messagevalue=0", kMessageValue},  // the selectors come before the events
      {"ifttt://K", "events missing from config URL"},
      {"ifttt://", "events missing from config URL"},
      {"ifttt://?events=a", "webhook ID missing from config URL"},
      {"ifttt://K?events=a&nope=1", std::string("nope is not a valid config key ") + kKeys},
      {"ifttt://K?events=a&messagevalue=x", "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"ifttt://K:80/any/path?events=a&MessageValue=3&titlevalue=2", ""},
  });
}

TEST(IFTTTConfig, GetURLRoundTrips) {
  auto fields = [](const Config& c) {
    return std::tie(c.WebHookID, c.Events, c.Value1, c.Value2, c.Value3, c.UseMessageAsValue, c.UseTitleAsValue,
                    c.Title);
  };
  testpeers::ExpectRoundTrips<Service>(fields, {
      {"ifttt://K?events=a,b", "ifttt://K/?events=a%2Cb"},
      {"ifttt://K:1/x?events=a&messagevalue=1&titlevalue=3&title=T&value2=v",
       "ifttt://K/?events=a&messagevalue=1&title=T&titlevalue=3&value2=v"},
      {"ifttt://K?events=a&messagevalue=2&value1=x+y", "ifttt://K/?events=a&value1=x+y"},
  });
  Config config;
  config.WebHookID = "K";
  EXPECT_EQ(createAPIURLForEvent(config, "ev"), "https://maker.ifttt.com/trigger/ev/with/key/K");
}

TEST(IFTTTConfig, RegisteredAndDocumented) {
  // Through the dispatcher: the URL is refused before any request.
  EXPECT_EQ(async::RunSync(brimlet::Send("ifttt://K", "x")).text(), "events missing from config URL");
  testpeers::ExpectRegisteredAndDocumented<Service>(
      "ifttt", {"  messagevalue  default: \"2\"\n      Sets the corresponding value field to the notification message"});
}

}  // namespace
}  // namespace brimlet::services::ifttt
