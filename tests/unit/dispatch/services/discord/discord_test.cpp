#include "base/async.hpp"
#include "dispatch/services/discord/discord.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "dispatch/send.hpp"
#include "cli/docs.hpp"
#include "dispatch/router/router.hpp"
#include "peers/service_peer.hpp"
#include "base/text.hpp"

namespace brimlet::services::discord {
namespace {


constexpr const char* kHook = "/api/webhooks/123456/T0K-en";

using Lines = testpeers::CaptureLogger;

// One TLS peer for the suite standing in for the Discord API host; it answers 204.
class Discord : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() {
    Start({"discord.com"});
    peer().Default(204);
  }
  // The embed descriptions of one recorded request.
  static std::vector<std::string> Descriptions(const testpeers::PeerRequest& r) {
    std::vector<std::string> out;
    auto body = json::Parse(r.body);
    for (const auto& e : body->Find("embeds")->as_array()) out.push_back(e.Find("description")->as_string());
    return out;
  }
};

TEST_F(Discord, ThreeLinesMakeOnePostOfThreeEmbeds) {
  auto s = Make("discord://T0K-en@123456?title=Build&username=ci&avatarurl=https://a.example/i.png");
  ASSERT_TRUE(async::RunSync(s->Send("one\ntwo <b>\nthree", nullptr)).ok());
  auto r = peer().Next();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, kHook);
  EXPECT_EQ(r.Header("Host"), "discord.com");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.HeaderNames(), (std::vector<std::string>{"Content-Length", "Content-Type", "Host", "User-Agent"}));
  EXPECT_EQ(r.body,
            R"({"embeds":[{"title":"Build","description":"one","color":5298687},)"
            R"({"description":"two \u003cb\u003e","color":5298687},{"description":"three","color":5298687}],)"
            R"("username":"ci","avatar_url":"https://a.example/i.png"})");
}

TEST_F(Discord, ParamsChangeOneCallOnly) {
  auto s = Make("discord://T0K-en@123456?title=Build");
  types::Params params{{"title", "Deploy"}, {"color", "#ff0000"}};
  ASSERT_TRUE(async::RunSync(s->Send("a", &params)).ok());
  EXPECT_EQ(peer().Next().body, R"({"embeds":[{"title":"Deploy","description":"a","color":16711680}]})");
  ASSERT_TRUE(async::RunSync(s->Send("a", nullptr)).ok());
  EXPECT_EQ(peer().Next().body, R"({"embeds":[{"title":"Build","description":"a","color":5298687}]})");
  types::Params unknown{{"message", "x"}};
  EXPECT_EQ(async::RunSync(s->Send("a", &unknown)).text().rfind("failed to send discord notification: message is not a valid config key [", 0), 0u);
}

TEST_F(Discord, ElevenLinesMakeTwoPosts) {
  auto s = Make("discord://T0K-en@123456");
  std::string message;
  for (int i = 1; i <= 11; ++i) message += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(async::RunSync(s->Send(message, nullptr)).ok());
  auto first = Descriptions(peer().Next());
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(first.front(), "line 1");
  EXPECT_EQ(first.back(), "line 10");
  EXPECT_EQ(Descriptions(peer().Next()), std::vector<std::string>{"line 11"});
}

TEST_F(Discord, LongLineIsCut) {
  auto s = Make("discord://T0K-en@123456");
  ASSERT_TRUE(async::RunSync(s->Send(std::string(2500, 'x'), nullptr)).ok());
  EXPECT_EQ(Descriptions(peer().Next()), std::vector<std::string>{std::string(1994, 'x') + " [...]"});
}

TEST_F(Discord, PartitionedTextGoesInTwoPosts) {
  auto s = Make("discord://T0K-en@123456?splitLines=No");
  std::string message;  // 7000 characters: words of six two-byte letters and a blank
  for (int i = 0; i < 1000; ++i) message += "\xce\xb1\xce\xb2\xce\xb3\xce\xb4\xce\xb5\xce\xb6 ";
  ASSERT_EQ(text::Runes(message).size(), 7000u);
  ASSERT_TRUE(async::RunSync(s->Send(message, nullptr)).ok());
  auto first = Descriptions(peer().Next());
  auto second = Descriptions(peer().Next());
  // The first call covers the first 6000 characters, cut at blanks that belong to no embed.
  std::size_t chars = 0;
  std::string joined;
  for (const auto& d : first) {
    EXPECT_LE(text::Runes(d).size(), 2000u);
    chars += text::Runes(d).size();
    joined += (joined.empty() ? "" : " ") + d;
  }
  EXPECT_EQ(chars + first.size() - 1, 6000u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(text::Runes(second[0]).size(), 1000u);
  EXPECT_TRUE(joined + second[0] == message);
}

TEST_F(Discord, EmptyMessages) {
  auto split = Make("discord://T0K-en@123456");
  EXPECT_TRUE(async::RunSync(split->Send("", nullptr)).ok());
  EXPECT_TRUE(async::RunSync(split->Send("\n\n", nullptr)).ok());
  auto whole = Make("discord://T0K-en@123456?splitlines=no");
  EXPECT_EQ(async::RunSync(whole->Send("", nullptr)).text(), "failed to send discord notification: message is empty");
}

TEST_F(Discord, RawModePostsTheMessageAsItIs) {
  auto s = Make("discord://T0K-en@123456/raw");
  const std::string raw = R"({"content":"hi","embeds":[]})";
  ASSERT_TRUE(async::RunSync(s->Send(raw, nullptr)).ok());
  auto r = peer().Next();
  EXPECT_EQ(r.target, kHook);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, raw);
  peer().Push(400, "Bad Request");
  EXPECT_EQ(async::RunSync(s->Send("not json", nullptr)).text(), "failed to send discord notification: response status code 400 Bad Request");
  EXPECT_EQ(peer().Next().body, "not json");
}

TEST_F(Discord, InvalidUTF8AndNulAreDelivered) {
  auto s = Make("discord://T0K-en@123456");
  ASSERT_TRUE(async::RunSync(s->Send(std::string("a\xff\0b\xe2\x82", 6), nullptr)).ok());
  EXPECT_EQ(Descriptions(peer().Next()), std::vector<std::string>{"a\xef\xbf\xbd" + std::string(1, '\0') + "b\xef\xbf\xbd\xef\xbf\xbd"});
  auto whole = Make("discord://T0K-en@123456?splitlines=no");
  ASSERT_TRUE(async::RunSync(whole->Send(std::string("a\xff\0b", 4), nullptr)).ok());
  // Partitioning hands over text with U+FFFD in place of the invalid byte.
  EXPECT_EQ(peer().Next().body, "{\"embeds\":[{\"description\":\"a\xef\xbf\xbd\\u0000b\",\"color\":5298687}]}");
  auto raw = Make("discord://T0K-en@123456/raw");
  ASSERT_TRUE(async::RunSync(raw->Send(std::string("{\"content\":\"\xff\0\"}", 16), nullptr)).ok());
  EXPECT_EQ(peer().Next().body, std::string("{\"content\":\"\xff\0\"}", 16));
}

TEST_F(Discord, EveryFailedBatchIsLoggedAndTheFirstReturned) {
  auto log = std::make_shared<Lines>();
  auto s = Make("discord://T0K-en@123456", "", 443, log);
  std::string message;
  for (int i = 1; i <= 11; ++i) message += "l\n";
  peer().Push(429, "Too Many Requests");
  peer().Push(500, "Internal Server Error");
  Error err = async::RunSync(s->Send(message, nullptr));
  EXPECT_EQ(err.text(), "failed to send discord notification: response status code 429 Too Many Requests");
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{"response status code 429 Too Many Requests",
                                                   "response status code 500 Internal Server Error"}));
  peer().Next();
  peer().Next();
  peer().Push(200, "OK", "{}");  // only 204 counts
  EXPECT_EQ(async::RunSync(s->Send("x", nullptr)).text(), "failed to send discord notification: response status code 200 OK");
  peer().Next();
}

TEST_F(Discord, SendItemsIsOneCallWithLevelsAndTimestamps) {
  auto s = Make("discord://T0K-en@123456?colorError=0x010203");
  Batch items(3);
  items[0].Text = "plain";
  items[1].Text = "bad";
  items[1].Level = types::MessageLevel::Error;
  items[1].Timestamp = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours{12} +
                       std::chrono::milliseconds{500};
  items[2].Text = "odd";
  items[2].Level = static_cast<types::MessageLevel>(7);
  types::Params params{{"title", "T"}};
  ASSERT_TRUE(async::RunSync(s->SendItems(items, &params)).ok());
  EXPECT_EQ(peer().Next().body,
            R"({"embeds":[{"title":"T","description":"plain","color":5298687},)"
            R"({"description":"bad","timestamp":"2024-05-01T12:00:00Z","color":66051,"footer":{"text":"Error"}},)"
            R"({"description":"odd","footer":{"text":"Unknown"}}]})");
  EXPECT_EQ(async::RunSync(s->SendItems({}, nullptr)).text(), "message is empty");
}

TEST(DiscordConfig, TransportFailureGivesTheReasonOnly) {
  testpeers::ExpectTransportErrors<Service>(
      "discord://T0K-en@123456", "discord.com",
      {.refused = "failed to send discord notification: connection refused",
       .dropped = "failed to send discord notification: server closed the connection without a reply"});
}

TEST(DiscordConfig, URLErrors) {
  // Without a 0x or # prefix a color is read as a decimal number.
  Config probe;
  const std::string badColor = format::PropKeyResolver<Config>(probe).Set("color", "50D9ff").text();
  ASSERT_FALSE(badColor.empty());
  testpeers::ExpectURLErrors<Service>({
      {"discord://t@id/other", "illegal argument in config URL"},
      {"discord://t@id/raw/", "illegal argument in config URL"},
      {"discord://t@", "webhook ID missing from config URL"},
      {"discord://id", "token missing from config URL"},
      {"discord://:pw@id", "token missing from config URL"},
      {"discord://t@id?nope=1",
       "nope is not a valid config key [avatar avatarurl color colordebug colorerror colorinfo colorwarn json "
       "splitlines title username]"},
      {"discord://t@id?color=50D9ff", badColor},
  });
}

TEST(DiscordConfig, PathAndQueryDecideRawMode) {
  struct Case {
    std::string raw;
    bool json;
  } cases[] = {{"discord://t@id/raw", true}, {"discord://t@id/raw?json=No", false}, {"discord://t@id?JSON=yes", true},
               {"discord://t@id", false}};
  for (const auto& c : cases) {
    Config config;
    format::PropKeyResolver pkr(config);
    ASSERT_TRUE(pkr.SetDefaultProps(nullptr).ok());
    ASSERT_TRUE(config.SetURL(*url::Parse(c.raw)).ok()) << c.raw;
    EXPECT_EQ(config.JSON, c.json) << c.raw;
  }
}

TEST(DiscordConfig, GetURLRoundTrips) {
  auto fields = [](const Config& c) {
    return std::make_tuple(c.WebhookID, c.Token, c.Title, c.Username, c.Avatar, c.LevelColors(), c.SplitLines, c.JSON);
  };
  testpeers::ExpectRoundTrips<Service>(fields, {
      {"discord://t@id", "discord://t@id?color=0x50d9ff"},
      {"discord://t@id/raw", "discord://t@id/raw?color=0x50d9ff&json=Yes"},
      {"discord://t:ignored@id:99?avatarurl=https://x/a.png&ColorDebug=%23010203&splitLines=no&title=A+B",
       "discord://t@id:99?avatar=https%3A%2F%2Fx%2Fa.png&color=0x50d9ff&colordebug=0x10203&splitlines=No&title=A+B"},
  });
}

TEST(DiscordConfig, AvatarAliasAndAPIURL) {
  for (const char* key : {"avatar", "avatarurl", "AvatarURL"}) {
    Config config;
    ASSERT_TRUE(config.SetURL(*url::Parse(std::string("discord://tok@77?") + key + "=x")).ok());
    EXPECT_EQ(config.Avatar, "x") << key;
    EXPECT_EQ(CreateAPIURLFromConfig(config), "https://discord.com/api/webhooks/77/tok");
  }
}

TEST(DiscordConfig, LevelColorsFollowTheLevels) {
  Config config;
  format::PropKeyResolver pkr(config);
  ASSERT_TRUE(pkr.SetDefaultProps(nullptr).ok());
  EXPECT_EQ(config.LevelColors(), (Colors{0x50D9ff, 0x7b00ab, 0x2488ff, 0xffc441, 0xd60510}));
}

TEST(DiscordConfig, RegisteredAndDocumented) {
  for (const char* scheme : {"discord", "DISCORD"}) {
    testpeers::ExpectRegisteredAndDocumented<Service>(
        scheme, {"  avatar (alias avatarurl)  default: \"\"\n      Override the webhook default avatar"});
  }
  auto fields = *router::FieldsOf("discord");
  ASSERT_EQ(fields.size(), 12u);
  EXPECT_EQ(fields[4].Keys, (std::vector<std::string>{"avatar", "avatarurl"}));
  EXPECT_EQ(fields[5].Description, "The color of the left border for plain messages");
  // Through the dispatcher, without a network: the URL is refused before any request.
  EXPECT_EQ(async::RunSync(Send("discord://123456/raw", "x")).text(), "token missing from config URL");
  EXPECT_EQ(async::RunSync(Send("discord+https://t@id", "x")).text(), "custom URLs are not supported by 'discord' service");
}

}  // namespace
}  // namespace brimlet::services::discord
