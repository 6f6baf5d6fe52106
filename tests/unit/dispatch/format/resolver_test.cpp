#include <gtest/gtest.h>

#include "dispatch/format/format.hpp"

namespace resolver_test {

using namespace brimlet;

struct Config : types::EnumlessConfig {
  std::string Title, Avatar, Rooms, Host;
  std::uint64_t Color = 0;
  std::uint64_t ColorError = 0;
  bool Flag = false;
  url::URL GetURL() const override { return {}; }
  Error SetURL(const url::URL&) override { return {}; }
};

constexpr auto FieldsOf(const Config*) {
  using format::Field;
  return format::Fields<Config>(
      Field("Title", &Config::Title, {.key = "title", .def = ""}),
      Field("Avatar", &Config::Avatar, {.key = "avatar,avatarurl", .def = ""}),
      Field("Rooms", &Config::Rooms, {.key = "rooms,room", .def = ""}),
      Field("Host", &Config::Host, {.url = "host", .def = "example.net"}),
      Field("Color", &Config::Color, {.key = "color", .def = "0x50D9ff", .base = "16"}),
      Field("ColorError", &Config::ColorError, {.key = "colorError", .def = "0xd60510", .base = "16"}),
      Field("Flag", &Config::Flag, {.key = "flag"}));
}

// A record with a required number field and no default.
struct Strict : types::EnumlessConfig {
  std::string Name;
  std::int32_t Count = 5;
  url::URL GetURL() const override { return {}; }
  Error SetURL(const url::URL&) override { return {}; }
};

constexpr auto FieldsOf(const Strict*) {
  return format::Fields<Strict>(format::Field("Name", &Strict::Name, {.key = "name", .def = "n"}),
                                format::Field("Count", &Strict::Count, {.key = "count"}));
}

TEST(Resolver, QueryFieldsSortedWithAliases) {
  Config c;
  format::PropKeyResolver pkr(c);
  EXPECT_EQ(pkr.QueryFields(), (std::vector<std::string>{"avatar", "avatarurl", "color", "colorerror", "flag",
                                                         "room", "rooms", "title"}));
}

TEST(Resolver, KeysMatchWithoutCase) {
  Config c;
  format::PropKeyResolver pkr(c);
  ASSERT_TRUE(pkr.Set("title", "Hi").ok());
  EXPECT_EQ(*pkr.Get("Title"), "Hi");
  EXPECT_EQ(*pkr.Get("title"), "Hi");
  ASSERT_TRUE(pkr.Set("COLOR", "#ff").ok());
  EXPECT_EQ(c.Color, 255u);
  for (const char* key : {"colorerror", "ColorError", "colorError"}) {
    ASSERT_TRUE(pkr.Set(key, "1").ok()) << key;
    EXPECT_EQ(*pkr.Get(key), "0x1");
  }
  ASSERT_TRUE(pkr.Set("AvatarURL", "u").ok());
  EXPECT_EQ(c.Avatar, "u");
}

TEST(Resolver, UnknownKeys) {
  Config c;
  format::PropKeyResolver pkr(c);
  EXPECT_EQ(pkr.Get("Nope").error().text(), "Nope is not a valid config key");
  EXPECT_EQ(pkr.Set("nope", "x").text(),
            "nope is not a valid config key [avatar avatarurl color colorerror flag room rooms title]");
  // Fields without keys are out of reach.
  EXPECT_FALSE(pkr.Set("host", "x").ok());
  EXPECT_FALSE(pkr.Set("Host", "x").ok());
}

TEST(Resolver, FailedSetLeavesField) {
  Config c;
  format::PropKeyResolver pkr(c);
  c.Color = 7;
  EXPECT_EQ(pkr.Set("color", "0xzz").text(), "strconv.ParseUint: parsing \"0xzz\": invalid syntax");
  EXPECT_EQ(c.Color, 7u);
}

TEST(Resolver, PrimaryAndDefault) {
  Config c;
  format::PropKeyResolver pkr(c);
  EXPECT_TRUE(pkr.KeyIsPrimary("rooms"));
  EXPECT_FALSE(pkr.KeyIsPrimary("room"));
  EXPECT_FALSE(pkr.KeyIsPrimary("nope"));
  EXPECT_TRUE(pkr.IsDefault("color", "0x50D9ff"));
  EXPECT_FALSE(pkr.IsDefault("color", "0x50d9ff"));
  EXPECT_TRUE(pkr.IsDefault("room", ""));
}

TEST(Resolver, DefaultsAndQuery) {
  Config c;
  format::PropKeyResolver pkr(c);
  // Flag has no default, and the empty text is no truth value; the rest still apply.
  EXPECT_EQ(pkr.SetDefaultProps(nullptr).text(), "accepted values are 1, true, yes or 0, false, no");
  EXPECT_EQ(c.Color, 0x50D9FFu);
  EXPECT_EQ(c.Host, "");  // no key, so no default
  // Written: a default whose printed form differs from the declared text, and a truth
  // value without default; colorerror prints exactly as declared and is left out.
  EXPECT_EQ(format::BuildQuery(pkr), "color=0x50d9ff&flag=No");
  c.Rooms = "a b";
  c.Title = "x@y";
  EXPECT_EQ(format::BuildQuery(pkr), "color=0x50d9ff&flag=No&rooms=a+b&title=x%40y");
}

TEST(Resolver, LaterNameWinsInSortedOrder) {
  Config c;
  format::PropKeyResolver pkr(c);
  auto [rest, err] = format::SetConfigPropsFromQuery(pkr, url::ParseQuery("rooms=b&room=a"));
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(c.Rooms, "b");
  EXPECT_TRUE(rest.empty());
}

TEST(Resolver, CustomFieldsAreEscaped) {
  Config c;
  format::PropKeyResolver pkr(c);
  (void)pkr.SetDefaultProps(nullptr);
  c.Title = "y";
  url::Values custom = url::ParseQuery("title=x&room=r&foo=1");
  url::Values out = format::BuildQueryWithCustomFields(pkr, custom);
  EXPECT_EQ(out.Encode(), "__room=r&__title=x&color=0x50d9ff&flag=No&foo=1&title=y");
  // Without custom keys nothing is escaped.
  EXPECT_EQ(format::BuildQueryWithCustomFields(pkr, {}).Encode(),
            "color=0x50d9ff&flag=No&title=y");
}

TEST(Resolver, QueryReadBack) {
  Config c;
  format::PropKeyResolver pkr(c);
  auto [rest, err] = format::SetConfigPropsFromQuery(pkr, url::ParseQuery("title=y&__title=x&foo=1"));
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(c.Title, "y");
  EXPECT_EQ(rest.Encode(), "foo=1&title=x");

  Config d;
  format::PropKeyResolver pkd(d);
  auto [rest2, err2] = format::SetConfigPropsFromQuery(pkd, url::ParseQuery("Title=y"));
  ASSERT_TRUE(err2.ok());
  EXPECT_EQ(d.Title, "");
  EXPECT_EQ(rest2.Encode(), "Title=y");

  auto [rest3, err3] = format::SetConfigPropsFromQuery(pkd, url::Values{});
  EXPECT_TRUE(err3.ok());
  EXPECT_TRUE(rest3.empty());
}

TEST(Resolver, QueryErrorsKeepGoing) {
  Config c;
  format::PropKeyResolver pkr(c);
  auto [rest, err] = format::SetConfigPropsFromQuery(pkr, url::ParseQuery("color=x&colorError=1&flag=maybe&title=t"));
  EXPECT_EQ(err.text(), "strconv.ParseUint: parsing \"x\": invalid syntax");
  EXPECT_EQ(c.Title, "t");
  EXPECT_EQ(rest.Encode(), "colorError=1");
}

TEST(Resolver, RoundTrip) {
  Config c;
  format::PropKeyResolver pkr(c);
  (void)pkr.SetDefaultProps(nullptr);
  c.Title = "a&b=c %";
  c.Color = 0x123;
  c.Flag = true;
  Config d;
  format::PropKeyResolver pkd(d);
  (void)pkd.SetDefaultProps(nullptr);
  auto [rest, err] = format::SetConfigPropsFromQuery(pkd, url::ParseQuery(format::BuildQuery(pkr)));
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(d.Title, c.Title);
  EXPECT_EQ(d.Color, c.Color);
  EXPECT_EQ(d.Flag, c.Flag);
}

TEST(Resolver, ParamsApplyToTarget) {
  Config bound;
  format::PropKeyResolver pkr(bound);
  Config copy;
  types::Params params{{"title", "Hi"}};
  ASSERT_TRUE(pkr.UpdateConfigFromParams(&copy, &params).ok());
  EXPECT_EQ(copy.Title, "Hi");
  EXPECT_EQ(bound.Title, "");
  ASSERT_TRUE(pkr.UpdateConfigFromParams(nullptr, &params).ok());
  EXPECT_EQ(bound.Title, "Hi");
  types::Params empty;
  EXPECT_TRUE(pkr.UpdateConfigFromParams(&copy, &empty).ok());
  EXPECT_TRUE(pkr.UpdateConfigFromParams(&copy, nullptr).ok());
  types::Params bad{{"message", "m"}, {"title", "T"}};
  EXPECT_EQ(pkr.UpdateConfigFromParams(&copy, &bad).text(),
            "message is not a valid config key [avatar avatarurl color colorerror flag room rooms title]");
  EXPECT_EQ(copy.Title, "T");
}

TEST(Resolver, Bind) {
  Config a, b;
  format::PropKeyResolver pkr(a);
  format::PropKeyResolver other = pkr.Bind(b);
  ASSERT_TRUE(other.Set("title", "b").ok());
  EXPECT_EQ(b.Title, "b");
  EXPECT_EQ(a.Title, "");
  ASSERT_TRUE(pkr.SetOn(b, "title", "c").ok());
  EXPECT_EQ(b.Title, "c");
}

TEST(Resolver, DefaultsReportFirstErrorAfterApplyingTheRest) {
  Strict s;
  s.Name = "x";
  format::PropKeyResolver pkr(s);
  EXPECT_EQ(pkr.SetDefaultProps(nullptr).text(), "strconv.ParseInt: parsing \"\": invalid syntax");
  EXPECT_EQ(s.Name, "n");
  EXPECT_EQ(s.Count, 5);
}


// Any ConfigQueryResolver works with the query helpers; aliases and defaults are
// only known to PropKeyResolver.
class MapResolver : public types::ConfigQueryResolver {
 public:
  std::map<std::string, std::string> values{{"a", "1"}, {"b", ""}};
  Result<std::string> Get(std::string_view key) const override {
    auto it = values.find(std::string(key));
    if (it == values.end()) return Fail("missing");
    return it->second;
  }
  std::vector<std::string> QueryFields() const override { return {"a", "b", "c"}; }
  Error Set(std::string_view key, std::string_view value) override {
    values[std::string(key)] = value;
    return {};
  }
};

TEST(Resolver, OtherResolvers) {
  MapResolver r;
  EXPECT_EQ(format::BuildQuery(r), "a=1&b=");
  auto [rest, err] = format::SetConfigPropsFromQuery(r, url::ParseQuery("c=3&d=4"));
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(r.values["c"], "3");
  EXPECT_EQ(rest.Encode(), "d=4");
}

}  // namespace resolver_test
