// A service-like configuration declared the way every service declares its own.
#include <gtest/gtest.h>

#include "dispatch/format/format.hpp"

namespace example {

using namespace brimlet;

struct Config : types::EnumlessConfig {
  std::string WebhookID, Token, Title;
  std::uint64_t Color = 0;
  bool SplitLines = false;
  std::int32_t Retries = 0;
  url::URL GetURL() const override { return {}; }
  Error SetURL(const url::URL&) override { return {}; }
};

constexpr auto FieldsOf(const Config*) {
  return format::Fields<Config>(
      format::Field("WebhookID", &Config::WebhookID, {.url = "host"}),
      format::Field("Token", &Config::Token, {.url = "user"}),
      format::Field("Title", &Config::Title, {.key = "title", .def = ""}),
      format::Field("Color", &Config::Color,
                    {.key = "color", .def = "0x50D9ff", .desc = "The color of the left border", .base = "16"}),
      format::Field("SplitLines", &Config::SplitLines, {.key = "splitLines", .def = "Yes"}),
      format::Field("Retries", &Config::Retries, {.key = "retries,tries", .def = "3"}));
}

TEST(Example, DeclaredFieldsResolveByKey) {
  Config c;
  format::PropKeyResolver pkr(c);
  ASSERT_TRUE(pkr.SetDefaultProps(nullptr).ok());
  EXPECT_EQ(c.Color, 0x50D9ffu);
  EXPECT_TRUE(c.SplitLines);
  EXPECT_EQ(c.Retries, 3);
  EXPECT_TRUE(pkr.Set("Title", "Build failed").ok());
  EXPECT_TRUE(pkr.Set("TRIES", "0x10").ok());
  EXPECT_EQ(c.Title, "Build failed");
  EXPECT_EQ(c.Retries, 16);
  EXPECT_EQ(format::BuildQuery(pkr), "color=0x50d9ff&retries=16&title=Build+failed");
  EXPECT_EQ(pkr.QueryFields(), (std::vector<std::string>{"color", "retries", "splitlines", "title", "tries"}));
  const auto& infos = format::GetFieldInfos<Config>();
  ASSERT_EQ(infos.size(), 6u);
  EXPECT_EQ(infos[0].Name, "WebhookID");
  EXPECT_TRUE(infos[0].IsURLPart(format::URLHost));
  EXPECT_EQ(infos[3].Base, 16);
  EXPECT_EQ(infos[3].Description, "The color of the left border");
}

}  // namespace example
