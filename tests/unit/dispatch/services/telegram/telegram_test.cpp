#include "dispatch/services/telegram/telegram.hpp"

#include <gtest/gtest.h>

#include "base/async.hpp"
#include "dispatch/send.hpp"
#include "cli/docs.hpp"
#include "peers/service_peer.hpp"
#include "dispatch/router/router.hpp"

namespace brimlet::services::telegram {
namespace {

using Peer = testpeers::ServicePeer;

constexpr const char* kToken = "123456:ABC-def_ghi";
constexpr const char* kPath = "/bot123456:ABC-def_ghi/sendMessage";
const std::string kURL = std::string("telegram://") + kToken + "@telegram";
constexpr const char* kOK =
    R"({"ok":true,"result":{"message_id":7,"text":"hi","chat":{"id":-100,"type":"channel","username":"news"}}})";

// One TLS peer for the suite standing in for the Bot API host; it answers with a sent message.
class Telegram : public testpeers::ServiceSuite<Service> {
 protected:
  static void SetUpTestSuite() {
    Start({std::string(apiHost)});
    peer().Default(200, "OK", kOK);
  }
  static std::unique_ptr<Service> Ready(const std::string& query) { return Make(kURL + "?" + query); }
  // The JSON body of the next request, after checking where it went.
  static json::Value NextBody() {
    auto r = peer().Next();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, kPath);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    auto body = json::Parse(r.body);
    EXPECT_TRUE(body) << r.body;
    return body ? *body : json::Value();
  }
  static std::string Member(const json::Value& body, const char* name) {
    const json::Value* v = body.Find(name);
    return v ? *json::Write(*v) : "absent";
  }
};

TEST_F(Telegram, DefaultsSendTheTextUnaltered) {
  auto s = Ready("chats=@chan");
  ASSERT_TRUE(testpeers::SendNow(*s, "disk <full> & \"hot\"").ok());
  auto r = peer().Next();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, kPath);
  EXPECT_EQ(r.Header("Host"), apiHost);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.HeaderNames(), (std::vector<std::string>{"Content-Length", "Content-Type", "Host", "User-Agent"}));
  EXPECT_EQ(r.body,
            "{\n\"text\": \"disk \\u003cfull\\u003e \\u0026 \\\"hot\\\"\",\n\"chat_id\": \"@chan\",\n"
            "\"disable_web_page_preview\": false,\n\"disable_notification\": false,\n\"reply_to_message_id\": 0\n}");
}

TEST_F(Telegram, OneCallPerChatInOrderWithThreads) {
  auto s = Ready("chats=-100:42,-100:abc,@news,-7:%2B3&preview=no&notification=No");
  ASSERT_TRUE(testpeers::SendNow(*s, "x").ok());
  struct Want {
    std::string chat, thread;
  } wants[] = {{"\"-100\"", "42"}, {"\"-100\"", "absent"}, {"\"@news\"", "absent"}, {"\"-7\"", "3"}};
  for (const auto& w : wants) {
    auto body = NextBody();
    EXPECT_EQ(Member(body, "chat_id"), w.chat);
    EXPECT_EQ(Member(body, "message_thread_id"), w.thread) << w.chat;
    EXPECT_EQ(Member(body, "disable_web_page_preview"), "true");
    EXPECT_EQ(Member(body, "disable_notification"), "true");
  }
}

TEST_F(Telegram, ParseModesAndTheTitleLine) {
  struct Case {
    std::string query, message, mode, text;
  } cases[] = {
      {"", "a<b", "absent", "a<b"},
      {"title=T+%26+co", "a<b & 'c'", "\"HTML\"", "<b>T &amp; co</b>\na&lt;b &amp; &#39;c&#39;"},
      {"title=%3CT%3E&parsemode=html", "<i>a</i>", "\"HTML\"", "<b>&lt;T&gt;</b>\n<i>a</i>"},
      {"parsemode=HTML", "<i>a</i>", "\"HTML\"", "<b></b>\n<i>a</i>"},
      {"title=T&parsemode=MarkdownV2", "*a*", "\"MarkdownV2\"", "*a*"},
      {"title=T&parsemode=markdown", "*a*", "\"Markdown\"", "*a*"},
  };
  for (const auto& c : cases) {
    auto s = Ready("chats=1&" + c.query);
    ASSERT_TRUE(testpeers::SendNow(*s, c.message).ok()) << c.query;
    auto body = NextBody();
    EXPECT_EQ(Member(body, "parse_mode"), c.mode) << c.query;
    EXPECT_EQ(body.Find("text")->as_string(), c.text) << c.query;
  }
}

TEST_F(Telegram, LengthIsCheckedBeforeAnyRequest) {
  auto s = Ready("chats=1,2&title=not+counted");
  ASSERT_TRUE(testpeers::SendNow(*s, std::string(4096, 'm')).ok());
  NextBody();
  NextBody();
  EXPECT_EQ(testpeers::SendNow(*s, std::string(4097, 'm')).text(), "Message exceeds the max length");
  types::Params bad{{"nope", "1"}};
  EXPECT_EQ(testpeers::SendNow(*s, std::string(4097, 'm'), &bad).text(), "Message exceeds the max length");
}

TEST_F(Telegram, TheFirstFailingChatEndsTheSend) {
  auto s = Ready("chats=1,2,3");
  peer().Push(200, "OK", kOK);
  peer().Push(400, "Bad Request", R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})");
  EXPECT_EQ(testpeers::SendNow(*s, "x").text(), "Bad Request: chat not found");
  EXPECT_EQ(Member(NextBody(), "chat_id"), "\"1\"");
  EXPECT_EQ(Member(NextBody(), "chat_id"), "\"2\"");
}

TEST_F(Telegram, RepliesDecideTheOutcome) {
  struct Case {
    int status;
    std::string reason, body, want;  // want "" means delivered
  } cases[] = {
      {200, "OK", kOK, ""},
      {200, "OK", R"({"ok":true})", ""},
      // A refusal in a success reply is still a refusal.
      {200, "OK", R"({"ok":false,"error_code":403,"description":"Forbidden: bot was blocked by the user"})",
       "Forbidden: bot was blocked by the user"},
      {200, "OK", R"({"ok":false})", "unknown error"},
      {200, "OK", "{}", "unknown error"},
      {429, "Too Many Requests", R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 5"})",
       "Too Many Requests: retry after 5"},
      // Without a description the client's own error says more.
      {500, "Internal Server Error", "{}", "got HTTP 500 Internal Server Error"},
      {502, "Bad Gateway", "<html>bad gateway</html>", "got HTTP 502 Bad Gateway"},
      {404, "Not Found", "", "got HTTP 404 Not Found"},
  };
  auto s = Ready("chats=1");
  for (const auto& c : cases) {
    peer().Push(c.status, c.reason, c.body);
    EXPECT_EQ(testpeers::SendNow(*s, "x").text(), c.want) << c.body;
    NextBody();
  }
  for (const char* body : {"not json", ""}) {
    peer().Push(200, "OK", body);
    Error err = testpeers::SendNow(*s, "x");
    EXPECT_FALSE(err.ok()) << body;
    EXPECT_EQ(err.text().find("ABC-def_ghi"), std::string::npos) << err.text();
    NextBody();
  }
}

TEST(TelegramConfig, TransportFailuresNameNoToken) {
  testpeers::ExpectTransportErrors<Service>(
      kURL + "?chats=1", std::string(apiHost),
      {.refused = "error sending payload: connection refused",
       .dropped = "error sending payload: server closed the connection without a reply"});
}

TEST_F(Telegram, ParamsChangeOneSendButNotTheChats) {
  auto s = Ready("chats=1");
  types::Params params{{"title", "T"}, {"chats", "9"}, {"preview", "no"}};
  ASSERT_TRUE(testpeers::SendNow(*s, "a", &params).ok());
  auto body = NextBody();
  EXPECT_EQ(Member(body, "chat_id"), "\"1\"");
  EXPECT_EQ(body.Find("text")->as_string(), "<b>T</b>\na");
  EXPECT_EQ(Member(body, "disable_web_page_preview"), "true");
  ASSERT_TRUE(testpeers::SendNow(*s, "a").ok());
  EXPECT_EQ(Member(NextBody(), "text"), "\"a\"");
  types::Params unknown{{"message", "x"}};
  EXPECT_EQ(testpeers::SendNow(*s, "a", &unknown).text(),
            "message is not a valid config key [channels chats notification parsemode preview title]");
}

TEST_F(Telegram, SendMessageGivesTheSentMessage) {
  Client client(kToken, peer().ClientFor(std::string(apiHost)));
  EXPECT_EQ(client.apiURL("sendMessage"), std::string("https://api.telegram.org") + kPath);
  auto sent = async::RunSync(client.SendMessage(createSendMessagePayload("hi", "-100", Config{})));
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(sent->MessageID, 7);
  ASSERT_TRUE(sent->Chat);
  EXPECT_EQ(sent->Chat->Name(), "@news");
  NextBody();
}

TEST(TelegramConfig, ChatNames) {
  struct Case {
    Chat chat;
    std::string want;
  } cases[] = {
      {{1, "private", "", "ann"}, "@ann"},
      {{2, "channel", "News", "news"}, "@news"},
      {{3, "channel", "News", ""}, "News"},
      {{4, "group", "Team", "team"}, "Team"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.chat.Name(), c.want);
  EXPECT_EQ(GetErrorResponse(R"({"ok":false,"description":"no"})")->text(), "no");
  EXPECT_FALSE(GetErrorResponse("<html>"));
}

TEST(TelegramConfig, URLErrors) {
  testpeers::ExpectURLErrors<Service>({
      {"telegram://telegram?chats=1", "invalid telegram token"},
      {"telegram://abc:DEF@telegram?chats=1", "invalid telegram token"},
      {"telegram://:DEF@telegram?chats=1", "invalid telegram token"},
      {"telegram://123@telegram?chats=1", "invalid telegram token"},
      {"telegram://123:@telegram?chats=1", "invalid telegram token"},
      {"telegram://123:a%20b@telegram?chats=1", "invalid telegram token"},
      {"telegram://123:a:b@telegram?chats=1", "invalid telegram token"},
      {"telegram://123:abc@telegram", "no channels defined in config URL"},
      {"telegram://123:abc@telegram?title=x", "no channels defined in config URL"},
      {"telegram://123:abc@telegram?chats=1&parsemode=bold", "not a one of None, Markdown, HTML, MarkdownV2"},
      {"telegram://123:abc@telegram?chats=1&preview=maybe", "accepted values are 1, true, yes or 0, false, no"},
      {"telegram://123:abc@telegram?chats=1&nope=1",
       "nope is not a valid config key [channels chats notification parsemode preview title]"},
  });
}

TEST(TelegramConfig, GetURLRoundTrips) {
  auto fields = [](const Config& c) { return std::tie(c.Token, c.Chats, c.ParseMode, c.Title, c.Preview, c.Notification); };
  testpeers::ExpectRoundTrips<Service>(fields, {
      {"telegram://123456:ABC-def_ghi@telegram?chats=-100:42,@chan",
       "telegram://123456:ABC-def_ghi@telegram?chats=-100%3A42%2C%40chan"},
      {"telegram://1:x@elsewhere:99/path?channels=a&parsemode=markdownv2&preview=no&notification=0&title=A+B",
       "telegram://1:x@telegram?chats=a&notification=No&parsemode=MarkdownV2&preview=No&title=A+B"},
      {"telegram://1:x@?chats=a&parsemode=None&preview=yes", "telegram://1:x@telegram?chats=a"},
  });
}

TEST(TelegramConfig, RegisteredAndDocumented) {
  testpeers::ExpectRegisteredAndDocumented<Service>(
      "Telegram", {
                      "  chats (alias channels)  required\n      Chat IDs or Channel names (using @channel-name)\n",
                      "  parsemode  default: \"None\"  one of: None, Markdown, HTML, MarkdownV2\n",
                  });
  EXPECT_EQ(async::RunSync(Send("telegram://telegram?chats=1", "x")).text(), "invalid telegram token");
}

}  // namespace
}  // namespace brimlet::services::telegram
