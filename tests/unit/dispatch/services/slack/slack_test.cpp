#include "dispatch/services/slack/slack.hpp"

#include <gtest/gtest.h>

#include "base/async.hpp"
#include "dispatch/send.hpp"
#include "cli/docs.hpp"
#include "peers/service_peer.hpp"
#include "dispatch/router/router.hpp"

namespace brimlet::services::slack {
namespace {

using Peer = testpeers::ServicePeer;

constexpr const char* kSecret = "XXXXXXXXXXXXXXXXXXXXXXXX";
const std::string kHookToken = std::string("hook:T00000000-B00000000-") + kSecret;
const std::string kHookURL = "slack://" + kHookToken + "@webhook";
const std::string kAPISecret = "abcdefghijklmnopqrstuvwx";
const std::string kAPIURL = "slack://xoxb:123456789-123456789-" + kAPISecret + "@C0123456789";

// One TLS peer for the suite standing in for both public hosts; it answers "ok".
class Slack : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() {
    Start({std::string(webhookHost), "slack.com"});
    peer().Default(200, "OK", "ok");
  }
  // Bot tokens go to the API host, webhook tokens to the webhook host.
  static std::unique_ptr<Service> Ready(const std::string& rawURL, types::LoggerPtr logger = nullptr) {
    return Make(rawURL, rawURL.find("xox") != std::string::npos ? "slack.com" : "", 443, std::move(logger));
  }
};

TEST_F(Slack, WebhookPostsOneAttachmentPerLine) {
  auto s = Ready(kHookURL + "?color=good&title=Build+%3Cfailed%3E&botname=ci&icon=ghost&thread_ts=1.5");
  ASSERT_TRUE(testpeers::SendNow(*s, "one\ntwo & three\n").ok());
  auto r = peer().Next();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, std::string("/services/T00000000/B00000000/") + kSecret);
  EXPECT_EQ(r.Header("Host"), webhookHost);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.HeaderNames(), (std::vector<std::string>{"Content-Length", "Content-Type", "Host", "User-Agent"}));
  EXPECT_EQ(r.body,
            R"({"text":"Build \u003cfailed\u003e","username":"ci","attachments":[{"text":"one","color":"good"},)"
            R"({"text":"two \u0026 three","color":"good"}],"thread_ts":"1.5","icon_emoji":"ghost"})");
}

TEST_F(Slack, WebhookAddressInHostAndPath) {
  auto s = Ready(std::string("slack://ci@T00000000/B00000000/") + kSecret);
  ASSERT_TRUE(testpeers::SendNow(*s, "").ok());
  auto r = peer().Next();
  EXPECT_EQ(r.target, std::string("/services/T00000000/B00000000/") + kSecret);
  EXPECT_EQ(r.body, R"({"text":"","username":"ci"})");
}

TEST_F(Slack, WebhookReplies) {
  struct Case {
    int status;
    std::string reason, body, want;  // want "" means delivered
  } cases[] = {
      {200, "OK", "ok", ""},
      {500, "Internal Server Error", "ok", ""},
      {200, "OK", "", ""},
      {400, "Bad Request", "invalid_payload", "failed to send slack notification: webhook response: invalid_payload"},
      {200, "OK", "ok\n", "failed to send slack notification: webhook response: ok\n"},
      {404, "Not Found", "", "failed to send slack notification: webhook status: 404 Not Found"},
      {204, "No Content", "", "failed to send slack notification: webhook status: 204 No Content"},
  };
  auto s = Ready(kHookURL);
  for (const auto& c : cases) {
    peer().Push(c.status, c.reason, c.body);
    EXPECT_EQ(testpeers::SendNow(*s, "x").text(), c.want) << c.status << " " << c.body;
    peer().Next();
  }
}

TEST_F(Slack, WebAPIPostsWithTheBearerToken) {
  auto s = Ready(kAPIURL + "?icon=https://example.org/i.png&username=bot");
  peer().Push(200, "OK", R"({"ok":true})");
  ASSERT_TRUE(testpeers::SendNow(*s, "hello").ok());
  auto r = peer().Next();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/chat.postMessage");
  EXPECT_EQ(r.Header("Host"), "slack.com");
  EXPECT_EQ(r.Header("Authorization"), "Bearer xoxb-123456789-123456789-" + kAPISecret);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            "{\n\"text\": \"\",\n\"username\": \"bot\",\n\"attachments\": [\n{\n\"text\": \"hello\"\n}\n],\n"
            "\"channel\": \"C0123456789\",\n\"icon_url\": \"https://example.org/i.png\"\n}");
}

TEST_F(Slack, WebAPIReplies) {
  struct Case {
    int status;
    std::string reason, body, want;
  } cases[] = {
      {200, "OK", R"({"ok":true})", ""},
      {200, "OK", R"({"ok":false,"error":"channel_not_found"})",
       "failed to send slack notification: api response: channel_not_found"},
      {200, "OK", R"({"ok":false})", "failed to send slack notification: unknown error"},
      {200, "OK", "{}", "failed to send slack notification: unknown error"},
      {500, "Internal Server Error", R"({"ok":false,"error":"fatal"})",
       "failed to send slack notification: got HTTP 500 Internal Server Error"},
      {429, "Too Many Requests", "", "failed to send slack notification: got HTTP 429 Too Many Requests"},
  };
  auto s = Ready(kAPIURL);
  for (const auto& c : cases) {
    peer().Push(c.status, c.reason, c.body);
    EXPECT_EQ(testpeers::SendNow(*s, "x").text(), c.want) << c.body;
    peer().Next();
  }
  for (const char* body : {"ok", ""}) {
    peer().Push(200, "OK", body);
    Error err = testpeers::SendNow(*s, "x");
    EXPECT_EQ(err.text().rfind("failed to send slack notification: ", 0), 0u) << err.text();
    EXPECT_EQ(err.text().find(kAPISecret), std::string::npos) << err.text();
    peer().Next();
  }
}

TEST(SlackConfig, TransportFailureNamesNoToken) {
  testpeers::ExpectTransportErrors<Service>(
      kHookURL, std::string(webhookHost),
      {.refused = "failed to send slack notification: failed to invoke webhook: connection refused",
       .dropped = "failed to send slack notification: failed to invoke webhook: server closed the connection without a reply"});
  testpeers::ExpectTransportErrors<Service>(
      kAPIURL, "slack.com",
      {.refused = "failed to send slack notification: error sending payload: connection refused",
       .dropped = "failed to send slack notification: error sending payload: server closed the connection without a reply"});
}

TEST_F(Slack, WebAPIWarningIsLogged) {
  auto log = std::make_shared<testpeers::CaptureLogger>();
  auto s = Ready(kAPIURL, log);
  peer().Push(200, "OK",
              R"({"ok":true,"warning":"missing_charset","response_metadata":{"warnings":["missing_charset"]}})");
  ASSERT_TRUE(testpeers::SendNow(*s, "x").ok());
  peer().Next();
  EXPECT_EQ(log->Lines(), std::vector<std::string>{"Slack API warning: \"missing_charset\""});
}

TEST_F(Slack, ParamsChangeTheStoredConfiguration) {
  auto s = Ready(kHookURL + "?title=first");
  types::Params params{{"title", "second"}, {"icon_url", "https://x/i.png"}};
  ASSERT_TRUE(testpeers::SendNow(*s, "a", &params).ok());
  EXPECT_EQ(peer().Next().body, R"({"text":"second","attachments":[{"text":"a"}],"icon_url":"https://x/i.png"})");
  ASSERT_TRUE(testpeers::SendNow(*s, "b").ok());
  EXPECT_EQ(peer().Next().body, R"({"text":"second","attachments":[{"text":"b"}],"icon_url":"https://x/i.png"})");
  types::Params unknown{{"message", "x"}};
  EXPECT_EQ(testpeers::SendNow(*s, "c", &unknown).text(),
            "message is not a valid config key [botname color icon icon_emoji icon_url thread_ts title username]");
}

TEST(SlackPayload, AttachmentsFollowTheLines) {
  Config config;
  config.Color = "#ff0000";
  std::string message;
  for (int i = 0; i < 150; ++i) message += (i ? "\n" : "") + std::string("l") + std::to_string(i);
  auto payload = CreateJSONPayload(config, message);
  ASSERT_EQ(payload.Attachments.size(), 100u);
  EXPECT_EQ(payload.Attachments[98].Text, "l98");
  std::string tail = "l99";
  for (int i = 100; i < 150; ++i) tail += "\nl" + std::to_string(i);
  EXPECT_EQ(payload.Attachments[99].Text, tail);
  EXPECT_EQ(payload.Attachments[99].Color, "#ff0000");

  struct Case {
    std::string message;
    std::vector<std::string> texts;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\n\n", {"a", ""}},
      {"a\r\nb", {"a\r", "b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> texts;
    for (const auto& a : CreateJSONPayload(config, c.message).Attachments) texts.push_back(a.Text);
    EXPECT_EQ(texts, c.texts) << c.message;
  }
}

TEST(SlackPayload, IconIsAnAddressOrAnEmoji) {
  struct Case {
    std::string icon, emoji, url;
  } cases[] = {
      {"", "", ""},
      {"ghost", "ghost", ""},
      {":ghost:", ":ghost:", ""},
      {"https://example.org/i.png", "", "https://example.org/i.png"},
      {"see http://x", "", "see http://x"},
      {"HTTPS://x", "HTTPS://x", ""},
  };
  for (const auto& c : cases) {
    MessagePayload p;
    p.IconEmoji = p.IconURL = "old";
    p.SetIcon(c.icon);
    EXPECT_EQ(p.IconEmoji, c.emoji) << c.icon;
    EXPECT_EQ(p.IconURL, c.url) << c.icon;
  }
}

TEST(SlackToken, PatternAndDerivedValues) {
  struct Case {
    std::string text, want;  // want: raw, or the error text
  } cases[] = {
      {"xoxb:123456789-123456789-abcdefghijklmnopqrstuvwx", "xoxb:123456789-123456789-abcdefghijklmnopqrstuvwx"},
      {"xoxp-123456789-123456789-abcdefghijklmnopqrstuvwx", "xoxp:123456789-123456789-abcdefghijklmnopqrstuvwx"},
      {"T00000000/B00000000/XXXXXXXXXXXXXXXXXXXXXXXX", "hook:T00000000-B00000000-XXXXXXXXXXXXXXXXXXXXXXXX"},
      {"hook:T00000000,B00000000,XXXXXXXXXXXXXXXXXXXXXXXX", "hook:T00000000-B00000000-XXXXXXXXXXXXXXXXXXXXXXXX"},
      {"https://hooks.slack.com/services/T00000000/B00000000/XXXXXXXXXXXXXXXXXXXXXXXX",
       "hook:T00000000-B00000000-XXXXXXXXXXXXXXXXXXXXXXXX"},
      {"T00000000-B00000000,XXXXXXXXXXXXXXXXXXXXXXXX", "invalid webhook token format"},
      {"T00000000/B00000000-XXXXXXXXXXXXXXXXXXXXXXXX", "invalid webhook token format"},
      {"xoxb:123456789-123456789-short", "invalid slack token format"},
      {"t00000000-B00000000-XXXXXXXXXXXXXXXXXXXXXXXX", "invalid slack token format"},
      {"ab", "invalid slack token format"},
      {"", "invalid slack token format"},
  };
  for (const auto& c : cases) {
    Token token;
    Error err = token.SetFromProp(c.text);
    EXPECT_EQ(!err.ok() ? err.text() : token.String(), c.want) << c.text;
  }

  Token api;
  ASSERT_TRUE(api.SetFromProp("xoxb:123456789-123456789-abcdefghijklmnopqrstuvwx").ok());
  EXPECT_EQ(api.TypeIdentifier(), "xoxb");
  EXPECT_TRUE(api.IsAPIToken());
  EXPECT_EQ(api.UserInfo(), url::Userinfo::UserPassword("xoxb", "123456789-123456789-abcdefghijklmnopqrstuvwx"));
  EXPECT_EQ(api.Authorization(), "Bearer xoxb-123456789-123456789-abcdefghijklmnopqrstuvwx");
  EXPECT_EQ(*api.GetPropValue(), api.String());
  Token hook;
  ASSERT_TRUE(hook.SetFromProp("T00000000/B00000000/XXXXXXXXXXXXXXXXXXXXXXXX").ok());
  EXPECT_FALSE(hook.IsAPIToken());
  EXPECT_EQ(hook.WebhookURL(), "https://hooks.slack.com/services/T00000000/B00000000/XXXXXXXXXXXXXXXXXXXXXXXX");
}

TEST(SlackConfig, URLErrors) {
  testpeers::ExpectURLErrors<Service>({
      {"slack://webhook", "invalid slack token format"},
      {"slack://xoxb:123-456-789@C0123456789", "invalid slack token format"},
      {"slack://hook:T00000000-B00000000,XXXXXXXXXXXXXXXXXXXXXXXX@webhook", "invalid webhook token format"},
      {"slack://T00000000/B00000000,XXXXXXXXXXXXXXXXXXXXXXXX", "invalid webhook token format"},
      {"slack://T00000000/short", "invalid slack token format"},
      {kHookURL + "?nope=1",
       "nope is not a valid config key [botname color icon icon_emoji icon_url thread_ts title username]"},
  });
}

TEST(SlackConfig, GetURLRoundTrips) {
  const std::string hook = "slack://hook:T00000000-B00000000-XXXXXXXXXXXXXXXXXXXXXXXX@webhook";
  const std::string api = "slack://xoxb:123456789-123456789-abcdefghijklmnopqrstuvwx@C0123456789";
  auto fields = [](const Config& c) {
    return std::make_tuple(c.Token.String(), c.BotName, c.Icon, c.Color, c.Title, c.Channel, c.ThreadTS);
  };
  testpeers::ExpectRoundTrips<Service>(fields, {
      {hook, hook},
      {"slack://T00000000/B00000000/XXXXXXXXXXXXXXXXXXXXXXXX", hook},
      {"slack://T00000000:443/B00000000/XXXXXXXXXXXXXXXXXXXXXXXX/", hook},
      {"slack://hook:T00000000,B00000000,XXXXXXXXXXXXXXXXXXXXXXXX@webhook", hook},
      {"slack://Bot%20One@T00000000/B00000000/XXXXXXXXXXXXXXXXXXXXXXXX?color=%23ff0000",
       hook + "?botname=Bot+One&color=%23ff0000"},
      {"slack://xoxb-123456789-123456789-abcdefghijklmnopqrstuvwx@C0123456789:99", api},
      {api + "?icon_url=https://x/i.png&username=bot&thread_ts=1.2&title=Hi",
       api + "?botname=bot&icon=https%3A%2F%2Fx%2Fi.png&thread_ts=1.2&title=Hi"},
  });
}

TEST(SlackConfig, RegisteredAndDocumented) {
  testpeers::ExpectRegisteredAndDocumented<Service>("slack", {
      "  icon (alias icon_emoji, icon_url)  default: \"\"\n",
      "  Token            user, password\n",
  });
  EXPECT_EQ(async::RunSync(Send("slack://C0123456789", "x")).text(), "invalid slack token format");
}

}  // namespace
}  // namespace brimlet::services::slack
