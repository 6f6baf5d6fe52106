#include "dispatch/services/opsgenie/opsgenie.hpp"

#include <gtest/gtest.h>

#include "base/async.hpp"
#include "dispatch/send.hpp"
#include "cli/docs.hpp"
#include "dispatch/router/router.hpp"
#include "peers/webhooks.hpp"

namespace brimlet::services::opsgenie {
namespace {

using namespace webhooktest;

constexpr const char* kHost = "api.opsgenie.com";
constexpr const char* kID = "4513b7ea-3b91-438f-b7e4-e3e54af9147c";
constexpr const char* kKeys =
    "[actions alias description details entity note priority responders source tags title user visibleto]";

class OpsGenie : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() {
    Start({kHost, "api.eu.opsgenie.com"});
    peer().Default(202, "", R"({"result":"Request will be processed","took":0.1,"requestId":"r"})");
  }
  // The body of the alert for message.
  static std::string AlertBody(const std::string& rawURL, const std::string& message, types::Params* params = nullptr) {
    auto s = Make(rawURL);
    Error err = SendNow(*s, message, params);
    EXPECT_TRUE(err.ok()) << err.text();
    return peer().Next().body;
  }
};

TEST_F(OpsGenie, PostsTheAlertWithTheKey) {
  struct Case {
    std::string raw, host;
    int port;
  } cases[] = {
      {"opsgenie://api.opsgenie.com/K3y-1", kHost, 443},
      {"opsgenie://api.eu.opsgenie.com:8443/K3y-1", "api.eu.opsgenie.com", 8443},
  };
  for (const auto& c : cases) {
    auto s = Make(c.raw, c.host, c.port);
    ASSERT_TRUE(SendNow(*s, "disk <full> & more").ok()) << c.raw;
    auto r = peer().Next();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v2/alerts");
    EXPECT_EQ(r.Header("Host"), c.port == 443 ? c.host : c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(r.Header("Authorization"), "GenieKey K3y-1");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"message":"disk \u003cfull\u003e \u0026 more"})");
  }
}

TEST_F(OpsGenie, MessageTitleAndDescription) {
  const std::string m100(100, 'a'), m130(130, 'b'), m200 = std::string(130, 'c') + std::string(70, 'd');
  struct Case {
    std::string query, message, body;
  } cases[] = {
      {"", m100, R"({"message":")" + m100 + R"("})"},
      {"", m130, R"({"message":")" + m130 + R"("})"},
      {"", m200, R"({"message":")" + m200.substr(0, 130) + R"(","description":")" + m200 + R"("})"},
      // The cut falls inside a two-byte character, which the JSON writer replaces.
      {"", std::string(129, 'a') + "\xc3\xa9z", R"({"message":")" + std::string(129, 'a') + R"(\ufffd","description":")" +
                                                   std::string(129, 'a') + "\xc3\xa9z\"}"},
      {"?title=T", "short", R"({"message":"T","description":"short"})"},
      {"?title=T&description=D", "short", R"({"message":"T","description":"short\nD"})"},
      {"?description=D", "short", R"({"message":"short","description":"D"})"},
      {"?description=D", m200, R"({"message":")" + m200.substr(0, 130) + R"(","description":")" + m200 + R"(\nD"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(AlertBody("opsgenie://api.opsgenie.com/k" + c.query, c.message), c.body) << c.query;
}

TEST_F(OpsGenie, EveryAlertFieldFromTheQuery) {
  std::string query = std::string("?alias=A&responders=team:ops,user:bob,schedule:") + kID +
                      "&visibleTo=team:vis&actions=a1,a2&tags=t1,t2&details=k2:v2,k1:v1&entity=E&source=S"
                      "&priority=P9&user=U&note=N";
  EXPECT_EQ(AlertBody("opsgenie://api.opsgenie.com/k" + query, "m"),
            std::string(R"({"message":"m","alias":"A","responders":[{"type":"team","name":"ops"},)") +
                R"({"type":"user","username":"bob"},{"type":"schedule","id":")" + kID + R"("}],)" +
                R"("visibleTo":[{"type":"team","name":"vis"}],"actions":["a1","a2"],"tags":["t1","t2"],)" +
                R"("details":{"k1":"v1","k2":"v2"},"entity":"E","source":"S","priority":"P9","user":"U","note":"N"})");
}

TEST_F(OpsGenie, ParamsApplyToOneAlert) {
  auto s = Make("opsgenie://api.opsgenie.com/k?title=T");
  types::Params params{{"title", "PT"}, {"responders", "team:x"}, {"Priority", "P1"}};
  ASSERT_TRUE(SendNow(*s, "m", &params).ok());
  EXPECT_EQ(peer().Next().body,
            R"({"message":"PT","description":"m","responders":[{"type":"team","name":"x"}],"priority":"P1"})");
  ASSERT_TRUE(SendNow(*s, "m").ok());
  EXPECT_EQ(peer().Next().body, R"({"message":"T","description":"m"})");
  types::Params bad{{"message", "x"}};
  EXPECT_EQ(SendNow(*s, "m", &bad).text(), std::string("message is not a valid config key ") + kKeys);
  types::Params badEntity{{"responders", "team"}};
  EXPECT_EQ(SendNow(*s, "m", &badEntity).text(), "invalid entity, should have two elments separated by colon: \"team\"");
}

TEST_F(OpsGenie, StatusOutside2xxCarriesTheBody) {
  auto s = Make("opsgenie://api.opsgenie.com/k");
  const std::string huge(900 << 10, 'h');  // large, but under the client's 1 MiB cap
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {200, "", ""},
      {422, R"({"message":"Request body is not processable"})",
       R"(OpsGenie notification returned 422 HTTP status code: {"message":"Request body is not processable"})"},
      {401, "", "OpsGenie notification returned 401 HTTP status code: "},
      {503, huge, "OpsGenie notification returned 503 HTTP status code: " + huge},
  };
  for (const auto& c : cases) {
    peer().Push(c.status, "", c.body);
    EXPECT_EQ(SendNow(*s, "x").text(), c.want);
    peer().Next();
  }
}

TEST(OpsGenieConfig, TransportFailureIsTheReasonOnly) {
  ExpectTransportErrors<Service>(
      "opsgenie://api.opsgenie.com/S3cret", kHost,
      {.refused = "failed to send notification to OpsGenie: connection refused",
       .dropped = "failed to send notification to OpsGenie: server closed the connection without a reply"});
}

TEST(OpsGenieConfig, BodyCutShortIsReported) {
  Peer peer(true, {kHost});
  Error err;
  auto s = Ready<Service>("opsgenie://api.opsgenie.com/S3cret", peer.ClientFor(kHost), &err);
  ASSERT_TRUE(err.ok());
  peer.PushCut(500, "0123456789", 4);
  std::string text = SendNow(*s, "x").text();
  EXPECT_EQ(text.rfind("OpsGenie notification returned 500 HTTP status code. Cannot read body: ", 0), 0u) << text;
  EXPECT_EQ(text.find("S3cret"), std::string::npos) << text;
  peer.Next();
  peer.PushCut(202, "0123456789", 4);  // a success is not read
  EXPECT_TRUE(SendNow(*s, "x").ok());
  peer.Next();
}

TEST(OpsGenieConfig, URLErrors) {
  testpeers::ExpectURLErrors<Service>({
      {"opsgenie://h:70000/k", "strconv.ParseUint: parsing \"70000\": value out of range"},
      {"opsgenie://h", "API key missing from config URL"},
      {"opsgenie://h/k?responders=team", "invalid entity, should have two elments separated by colon: \"team\""},
      {"opsgenie://h/k?responders=team:a,a:b:c", "invalid entity, should have two elments separated by colon: \"a:b:c\""},
      {"opsgenie://h/k?responders=escalation:esc", "invalid entity, unexpected entity type: \"escalation\""},
      {"opsgenie://h/k?visibleto=TEAM:x", "invalid entity, unexpected entity type: \"TEAM\""},
      {"opsgenie://h/k?details=a", "invalid field value format"},
      {"opsgenie://h/k?nope=1", std::string("nope is not a valid config key ") + kKeys},
      {"opsgenie://h/", ""},  // an empty key is accepted
      {"opsgenie:///k?VisibleTo=user:u", ""},
      {std::string("opsgenie://h/k?responders=escalation:") + kID, ""},
  });
}

// Entities as their members, to compare.
std::vector<std::tuple<std::string, std::string, std::string, std::string>> Members(const std::vector<Entity>& list) {
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> out;
  for (const auto& e : list) out.emplace_back(e.Type, e.ID, e.Name, e.Username);
  return out;
}

TEST(OpsGenieConfig, GetURLRoundTrips) {
  auto fields = [](const Config& c) {
    return std::make_tuple(c.APIKey, c.Host, c.Port, c.Title, c.Alias, c.Description, Members(c.Responders),
                           Members(c.VisibleTo), c.Actions, c.Tags, c.Details, c.Entity, c.Source, c.Priority, c.Note,
                           c.User);
  };
  testpeers::ExpectRoundTrips<Service>(fields, {
      {"opsgenie://api.opsgenie.com/key", "opsgenie://api.opsgenie.com:443/key"},
      {"opsgenie://h:8443/a/b?visibleto=team:v", "opsgenie://h:8443/a/b?visibleto=team%3Av"},
      {std::string("opsgenie://h/k?responders=team:ops,user:bob,schedule:") + kID +
           "&details=b:2,a:1&tags=x,y&title=T+U&priority=P1",
       std::string("opsgenie://h:443/k?details=a%3A1%2Cb%3A2&priority=P1&responders=team%3Aops%2Cuser%3Abob%2Cschedule%3A") +
           kID + "&tags=x%2Cy&title=T+U"},
      {"opsgenie://[::1]:8443/k", "opsgenie://[::1]:8443/k"},
      {"opsgenie://h:0443/k", "opsgenie://h:443/k"},  // the port is decimal, whatever its leading zeros
  });
  Config config;
  ASSERT_TRUE(config.SetURL(*url::Parse("opsgenie://[::1]/k")).ok());
  EXPECT_EQ(alertsURL(config), "https://[::1]:443/v2/alerts");
}

TEST(OpsGenieConfig, EntityTextForms) {
  struct Case {
    std::string text, id, name, username;
  } cases[] = {
      {std::string("team:") + kID, kID, "", ""},
      {"team:4513B7EA-3B91-438F-B7E4-E3E54AF9147C", "", "4513B7EA-3B91-438F-B7E4-E3E54AF9147C", ""},
      {"user:bob@example.com", "", "", "bob@example.com"},
      {"team:", "", "", ""},
  };
  for (const auto& c : cases) {
    Entity e;
    ASSERT_TRUE(e.SetFromProp(c.text).ok()) << c.text;
    EXPECT_EQ(std::tie(e.ID, e.Name, e.Username), std::tie(c.id, c.name, c.username)) << c.text;
    if (c.id.empty() && c.name.empty() && c.username.empty()) {
      EXPECT_EQ(e.GetPropValue().error().text(), "invalid entity, should have either ID, name or username");
    } else {
      EXPECT_EQ(*e.GetPropValue(), c.text);
    }
  }
  for (std::string s : {std::string(kID) + "0", std::string(kID).substr(1), std::string(kID).replace(8, 1, "_"), std::string()}) {
    EXPECT_FALSE(isOpsGenieID(s)) << s;
  }
}

TEST(OpsGenieConfig, RegisteredAndDocumented) {
  // Through the dispatcher: the URL is refused before any request.
  EXPECT_EQ(async::RunSync(brimlet::Send("opsgenie://h/k?responders=x", "x")).text(), "invalid entity, should have two elments separated by colon: \"x\"");
  testpeers::ExpectRegisteredAndDocumented<Service>("opsgenie", {"  visibleto"});
  auto fields = *router::FieldsOf("opsgenie");
  ASSERT_EQ(fields.size(), 16u);
  EXPECT_EQ(fields[1].Description, "The OpsGenie API host. Use 'api.eu.opsgenie.com' for EU instances");
  EXPECT_EQ(fields[1].DefaultValue, kHost);
  EXPECT_EQ(fields[2].DefaultValue, "443");
}

}  // namespace
}  // namespace brimlet::services::opsgenie
