/*
 * Tests the teams webhook service from URL parsing to the HTTP request it sends. A teams URL
 * carries four ids as group@tenant/altid/groupowner and takes the query params title, color and
 * host. Sends go to a local TLS peer that records each request and replies with queued or default
 * statuses. Other tests check custom-URL conversion, error texts, URL round trips, registration
 * and the docs link. Suite tests share one peer, so each test calls Next to take the request it
 * caused.
 */
#include "dispatch/services/teams/teams.hpp"

#include <gtest/gtest.h>

#include "base/async.hpp"
#include "dispatch/send.hpp"
#include "cli/docs.hpp"
#include "peers/service_peer.hpp"
#include "dispatch/router/router.hpp"

namespace brimlet::services::teams {
namespace {

using Peer = testpeers::ServicePeer;

// G, T and O have the lowercase, version-4 form the parser wants. URLErrors shows that upper case
// or another version digit is rejected. A is 32 hex characters.
const std::string G = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string T = "11111111-2222-4333-9444-555555555555";
const std::string A = "0123456789abcdef0123456789abcdef";
const std::string O = "99999999-8888-4777-a666-555555555555";
// kURL is the service form of the ids. kIDs is the same ids as they appear in a webhook path, with
// an IncomingWebhook segment between tenant and altid.
const std::string kURL = "teams://" + G + "@" + T + "/" + A + "/" + O;
const std::string kIDs = G + "@" + T + "/IncomingWebhook/" + A + "/" + O;
constexpr const char* kOtherHost = "example.webhook.office.com";

// One TLS peer for the suite standing in for the default connector host; it answers 200.
class Teams : public testpeers::ServiceSuite<Service> {
 protected:
  // Runs once for the suite. Every request answers 200 unless a test queues another reply with
  // Push.
  static void SetUpTestSuite() {
    Start({defaultHost});
    peer().Default(200, "OK", "1");
  }
};

TEST_F(Teams, OneSectionPerLine) {
  auto s = Make(kURL + "?title=Build+%3Cfailed%3E&color=%23ff0000");
  ASSERT_TRUE(testpeers::SendNow(*s, "one\n\ntwo & three").ok());
  auto r = peer().Next();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/webhook/" + kIDs);
  EXPECT_EQ(r.Header("Host"), defaultHost);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.HeaderNames(), (std::vector<std::string>{"Content-Length", "Content-Type", "Host", "User-Agent"}));
  EXPECT_EQ(r.body,
            R"({"@type":"MessageCard","@context":"http://schema.org/extensions","markdown":true,)"
            R"("title":"Build \u003cfailed\u003e","summary":"Build \u003cfailed\u003e","sections":[)"
            R"({"text":"one","startGroup":false},{"startGroup":false},{"text":"two \u0026 three","startGroup":false}],)"
            R"("themeColor":"#ff0000"})");
}

// The summary is the first line cut to 21 bytes: 30 digits give "123456789012345678901". In the
// third case, 20 'a' plus the first byte of a two-byte character fill those 21 bytes, and that
// half character is sent as U+FFFD. An empty message yields no title or summary and one section
// without text.
TEST_F(Teams, SummaryFromTheFirstLine) {
  struct Case {
    std::string message, summary;
  } cases[] = {
      {"123456789012345678901234567890\nnext", R"("summary":"123456789012345678901")"},
      {"short", R"("summary":"short")"},
      // A character cut in two reaches the wire as U+FFFD.
      {std::string(20, 'a') + "\xc3\xa9tail", "\"summary\":\"" + std::string(20, 'a') + "\\ufffd\""},
  };
  auto s = Make(kURL);
  for (const auto& c : cases) {
    ASSERT_TRUE(testpeers::SendNow(*s, c.message).ok());
    std::string body = peer().Next().body;
    EXPECT_NE(body.find(c.summary), std::string::npos) << body;
  }
  ASSERT_TRUE(testpeers::SendNow(*s, "").ok());
  EXPECT_EQ(
      peer().Next().body,
      R"({"@type":"MessageCard","@context":"http://schema.org/extensions","markdown":true,"sections":[{"startGroup":false}]})");
}

// Any status other than 200 fails, 201 included. The error text holds the status code and reason
// but not the response body.
TEST_F(Teams, OnlyStatus200Delivers) {
  struct Case {
    int status;
    std::string reason, want;
  } cases[] = {
      {200, "OK", ""},
      {201, "Created", "failed to send notification to teams, response status code 201 Created"},
      {400, "Bad Request", "failed to send notification to teams, response status code 400 Bad Request"},
      {500, "Internal Server Error",
       "failed to send notification to teams, response status code 500 Internal Server Error"},
  };
  auto s = Make(kURL);
  for (const auto& c : cases) {
    peer().Push(c.status, c.reason, "Summary or Text is required.");
    EXPECT_EQ(testpeers::SendNow(*s, "x").text(), c.want);
    // Takes the request this case sent, so the next case reads its own.
    peer().Next();
  }
}

// Refused and dropped connections each map to a fixed message that names only the service, with
// none of the URL's ids.
TEST(TeamsConfig, TransportFailureNamesNoToken) {
  testpeers::ExpectTransportErrors<Service>(
      kURL, std::string(defaultHost),
      {.refused = "an error occurred while sending notification to teams: connection refused",
       .dropped = "an error occurred while sending notification to teams: server closed the connection without a reply"});
}

// Params passed to one send stay in the config: the second send has no params and still carries
// title T. In a bad set, the unknown key is only logged, the send still succeeds and the valid
// color is applied. The log lists the allowed keys in sorted order.
TEST_F(Teams, ParamsStayAndBadOnesAreOnlyLogged) {
  auto log = std::make_shared<testpeers::CaptureLogger>();
  auto s = Make(kURL, "", 443, log);
  types::Params params{{"title", "T"}};
  ASSERT_TRUE(testpeers::SendNow(*s, "a", &params).ok());
  peer().Next();
  ASSERT_TRUE(testpeers::SendNow(*s, "b").ok());
  EXPECT_NE(peer().Next().body.find(R"("title":"T","summary":"T")"), std::string::npos);
  types::Params bad{{"nope", "1"}, {"color", "red"}};
  ASSERT_TRUE(testpeers::SendNow(*s, "c", &bad).ok());
  EXPECT_NE(peer().Next().body.find(R"("themeColor":"red")"), std::string::npos);
  EXPECT_EQ(log->Lines(),
            std::vector<std::string>{"Failed to update params: nope is not a valid config key [color host title]"});
}

// An empty host param logs a warning with the docs link and falls back to the default host and its
// /webhook/ path.
TEST_F(Teams, EmptyHostWarnsAndUsesTheDefault) {
  auto log = std::make_shared<testpeers::CaptureLogger>();
  auto s = Make(kURL + "?host=", "", 443, log);
  ASSERT_TRUE(testpeers::SendNow(*s, "x").ok());
  EXPECT_EQ(peer().Next().target, "/webhook/" + kIDs);
  EXPECT_EQ(log->Lines(), std::vector<std::string>{"Warning: No host specified, update your Teams URL: " +
                                                   DocsURL("services/teams")});
}

// Converting a custom URL moves its host into the host param, and params come out in key order
// (host before title). When sent, a non-default host gets the /webhookb2/ path with the same ids,
// and its name in the Host header.
TEST_F(Teams, CustomConnectorAddressOnAnotherHost) {
  Service converter;
  auto converted = converter.GetConfigURLFromCustom(
      *url::Parse("teams+https://" + std::string(kOtherHost) + "/webhookb2/" + kIDs + "?title=x"));
  ASSERT_TRUE(converted) << converted.error().text();
  EXPECT_EQ(converted->String(), kURL + "?host=" + kOtherHost + "&title=x");

  Peer other(true, {kOtherHost});
  Error err;
  auto s = testpeers::Ready<Service>(converted->String(), other.ClientFor(kOtherHost), &err);
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_TRUE(testpeers::SendNow(*s, "x").ok());
  auto r = other.Next();
  EXPECT_EQ(r.target, "/webhookb2/" + kIDs);
  EXPECT_EQ(r.Header("Host"), kOtherHost);
}

// On the default host the host param is dropped. A host with a port keeps the port, with ':'
// encoded as %3A. The router path shows that Locate converts the custom form into a config with
// the host param, and that Send reports a malformed custom URL with the converter's error.
TEST(TeamsConfig, CustomURLs) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"teams+https://outlook.office.com/webhook/" + kIDs, kURL},
      {"teams+https://h.example:8443/webhookb2/" + kIDs + "?color=red", kURL + "?color=red&host=h.example%3A8443"},
      // The connector pattern checks less than the URL reader does.
      {"teams+https://outlook.office.com/webhook/" + G + "@" + T + "/Other/" + A + "/" + O, kURL},
      {"teams+https://outlook.office.com/webhook/nothing-here", "invalid webhook URL format"},
      {"teams+https://outlook.office.com/webhook/" + kIDs + "?nope=1",
       "nope is not a valid config key [color host title]"},
  };
  for (const auto& c : cases) {
    Service s;
    auto got = s.GetConfigURLFromCustom(*url::Parse(c.raw));
    EXPECT_EQ(got ? got->String() : got.error().text(), c.want) << c.raw;
  }
  // Through the router, which converts before it initialises.
  auto located =
      async::RunSync(router::ServiceRouter().Locate("teams+https://" + std::string(kOtherHost) + "/webhookb2/" + kIDs));
  ASSERT_TRUE(located) << located.error().text();
  const types::ServiceConfig* config = (*located)->GetConfig();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->GetURL().String(), kURL + "?host=" + kOtherHost);
  EXPECT_EQ(async::RunSync(Send("teams+https://outlook.office.com/x", "m")).text(), "invalid webhook URL format");
}

// Each message names the id part that failed. The first, second and fourth parts quote the
// rejected value; for the third part the messages never quote it. A missing group@ leaves the
// first part empty. Colon-separated or doubled '@' forms that do not parse give the bare format
// error.
TEST(TeamsConfig, URLErrors) {
  const std::string upper = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
  const std::string notV4 = "11111111-2222-3333-9444-555555555555";
  testpeers::ExpectURLErrors<Service>({
      {"teams://" + upper + "@" + T + "/" + A + "/" + O,
       "invalid URL format: first token part is invalid: '" + upper + "'"},
      {"teams://" + T + "/" + A + "/" + O, "invalid URL format: first token part is invalid: ''"},
      {"teams://" + G + "@" + notV4 + "/" + A + "/" + O,
       "invalid URL format: second token part is invalid: '" + notV4 + "'"},
      {"teams://" + G + "@" + T + "/0123-secret/" + O, "invalid URL format: third token part is invalid"},
      {"teams://" + G + "@" + T, "invalid URL format: third token part is invalid"},
      {"teams://" + G + "@" + T + "/" + A, "invalid URL format: forth token part is invalid: ''"},
      {"teams://" + G + "@" + T + "/" + A + "/" + notV4,
       "invalid URL format: forth token part is invalid: '" + notV4 + "'"},
      {"teams://" + G + ":" + A + "@" + O, "invalid URL format"},
      {"teams://" + G + "@" + T + "@x:" + A + "@" + O, "invalid URL format"},
      {"teams://" + G + "@" + T + ":short@" + O, "invalid URL format: third token part is invalid"},
      {kURL + "?nope=1", "nope is not a valid config key [color host title]"},
  });
}

// The older group@tenant:altid@groupowner form parses to the same config. A :443 port, an extra
// path segment and a host param equal to the default are all dropped. Output params are sorted,
// and an empty host param survives. An empty Config still builds a URL, with empty id pieces
// around the fixed separators.
TEST(TeamsConfig, GetURLRoundTrips) {
  auto fields = [](const Config& c) { return std::tie(c.Group, c.Tenant, c.AltID, c.GroupOwner, c.Title, c.Color, c.Host); };
  testpeers::ExpectRoundTrips<Service>(fields, {
      {kURL, kURL},
      {"teams://" + G + "@" + T + ":" + A + "@" + O, kURL},
      {"teams://" + G + "@" + T + ":443/" + A + "/" + O + "/extra?host=outlook.office.com", kURL},
      {kURL + "?title=Hi+there&color=%23ff0000&host=" + kOtherHost,
       kURL + "?color=%23ff0000&host=" + kOtherHost + "&title=Hi+there"},
      {kURL + "?host=", kURL + "?host="},
  });
  EXPECT_EQ(buildWebhookURL(defaultHost, Config{}), "https://outlook.office.com/webhook/@/IncomingWebhook//");
}

// The docs entry must list host with its default value.
TEST(TeamsConfig, RegisteredAndDocumented) {
  testpeers::ExpectRegisteredAndDocumented<Service>("teams", {"  host  default: \"outlook.office.com\"\n"});
}

TEST(TeamsDocs, PagesAreAddressedWithOrWithoutALeadingSlash) {
  // A leading slash on the page path makes no difference to the link.
  EXPECT_EQ(DocsURL("/services/teams"), DocsURL("services/teams"));
  EXPECT_TRUE(DocsURL("x").ends_with("/brimlet/v0.8/x"));
}

}  // namespace
}  // namespace brimlet::services::teams
