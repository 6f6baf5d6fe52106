#include <gtest/gtest.h>

#include "base/async.hpp"
#include "peers/service_peer.hpp"
#include "dispatch/send.hpp"
#include "dispatch/services/smtp/failures.hpp"
#include "dispatch/router/router.hpp"
#include "dispatch/services/logger/logger.hpp"
#include "base/text.hpp"

#include <fmt/core.h>

using namespace brimlet;

TEST(Send, LoggerAcceptsAnythingWithAnyHostPathQuery) {
  EXPECT_TRUE(async::RunSync(Send("logger://", "hello")).ok());
  EXPECT_TRUE(async::RunSync(Send("logger://host:1/some/path?x=y#frag", std::string("\0\xff bytes", 8))).ok());
}

TEST(Router, Errors) {
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"foo://x", "unknown service \"foo\""},
      {"FOO://x", "unknown service \"foo\""},
      {"", "unknown service \"\""},
      {"bareword", "unknown service \"\""},
      {"logger+https://x", "custom URLs are not supported by 'logger' service"},
      {"logger+://x", "custom URLs are not supported by 'logger' service"},
      {"logger://u:p@h:port/", "invalid port after host"},
      {"logger://u:p@h/%zz", "invalid URL escape"},
      {"logger://h/\x01", "invalid control character in URL"},
  };
  for (const auto& c : cases) {
    Error err = async::RunSync(Send(c.url, "m"));
    ASSERT_FALSE(err.ok()) << c.url;
    EXPECT_EQ(err.text(), c.want) << c.url;
  }
}

TEST(Router, NewServiceQuotesTheNameAsGiven) {
  auto s = router::newService("Bad\"Name\n");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "unknown service \"Bad\\\"Name\\n\"");
  EXPECT_TRUE(router::newService("LOGGER").has_value());
}

TEST(Router, ExtractServiceName) {
  router::ServiceRouter r;
  auto n = r.ExtractServiceName("Generic+HTTPS://host/path");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->name, "generic");
  EXPECT_EQ(n->url.scheme, "generic+https");
}

using Capture = testpeers::CaptureLogger;

TEST(LoggerService, PrintsMessageThroughTemplate) {
  auto cap = std::make_shared<Capture>();
  services::logger::Service s;
  ASSERT_TRUE(async::RunSync(s.Initialize(*url::Parse("logger://"), cap)).ok());
  types::Params p{{"title", "T"}, {"message", "ignored"}};
  ASSERT_TRUE(async::RunSync(s.Send("plain", &p)).ok());
  ASSERT_TRUE(s.SetTemplateString("message", "{{.title}}: {{.message}}").ok());
  ASSERT_TRUE(async::RunSync(s.Send("body", &p)).ok());
  EXPECT_EQ(cap->Lines(), (std::vector<std::string>{"plain", "T: body"}));
  // A template that does not parse leaves the earlier one in place.
  EXPECT_FALSE(s.SetTemplateString("message", "{{.title").ok());
  ASSERT_TRUE(async::RunSync(s.Send("again", nullptr)).ok());
  EXPECT_EQ(cap->Lines().back(), "<no value>: again");
}

TEST(Types, LevelsItemsParams) {
  EXPECT_EQ(types::String(types::MessageLevel::Error), "Error");
  EXPECT_EQ(types::String(types::MessageLevel{5}), "Unknown");
  EXPECT_EQ(types::String(types::MessageLevel{255}), "Unknown");
  EXPECT_EQ(types::String(types::MessageLevel{0}), "Unknown");
  types::MessageItem item;
  auto& same = item.WithField("a", "1").WithField("b", "2");
  EXPECT_EQ(&same, &item);
  ASSERT_EQ(item.Fields.size(), 2u);
  EXPECT_EQ(item.Fields[1].Key, "b");
  types::Params p;
  EXPECT_FALSE(p.Title().has_value());
  p.SetTitle("");
  ASSERT_TRUE(p.Title().has_value());
  EXPECT_EQ(*p.Title(), "");
}

TEST(Failures, WrapFormatsAndComparesById) {
  Error plain = Error::New("connection reset");
  Error f = failures::Wrap("error sending message to recipient", 5, plain);
  EXPECT_EQ(f.text(), "error sending message to recipient: connection reset");
  EXPECT_EQ(failures::Wrap("error sending message to recipient", 5, {}).text(), "error sending message to recipient");
  EXPECT_EQ(failures::Wrap("invalid authorization method '%s'", 1, {}, {std::string("x")}).text(),
            "invalid authorization method 'x'");
  EXPECT_EQ(failures::Wrap("invalid authorization method '%s'", 1, {}).text(), "invalid authorization method '%s'");
  EXPECT_TRUE(f.Is(failures::Wrap("other text", 5, {})));
  EXPECT_FALSE(f.Is(failures::Wrap("error sending message to recipient", 6, {})));
  EXPECT_FALSE(plain.Is(f));
  EXPECT_TRUE(f.Is(plain));  // the cause stays reachable
  EXPECT_EQ(f.cause().text(), "connection reset");
  EXPECT_EQ(failures::IDOf(Error::Wrap("ctx", f)), 5);
}

TEST(Text, QuoteEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"foo", "\"foo\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x7f", 2), "\"\\x00\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},
      {"\xc2\xa0", "\"\\u00a0\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::Quote(in), want) << in;
}

TEST(Errors, FormatWithFmt) {
  EXPECT_EQ(fmt::format("x: {}", Error::Wrap("ctx", Error::New("cause"))), "x: ctx: cause");
  EXPECT_EQ(fmt::format("[{}]", Error()), "[]");
}
