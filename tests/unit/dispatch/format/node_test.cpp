#include <gtest/gtest.h>

#include "dispatch/format/format.hpp"

namespace node_test {

using namespace brimlet;

struct Config : types::EnumlessConfig {
  std::string Title, Host, Path;
  std::map<std::string, std::uint32_t> Weights;
  std::vector<std::uint64_t> Colors;
  url::URL GetURL() const override { return {}; }
  Error SetURL(const url::URL&) override { return {}; }
};

constexpr auto FieldsOf(const Config*) {
  using format::Field;
  return format::Fields<Config>(Field("Title", &Config::Title), Field("Host", &Config::Host),
                                Field("Path", &Config::Path), Field("Weights", &Config::Weights, {.base = "16"}),
                                Field("Colors", &Config::Colors, {.base = "16", .sep = "|"}));
}

std::vector<std::string> Names(const format::ContainerNode& n) {
  std::vector<std::string> out;
  for (const auto& i : n.Items) out.push_back(i->Field().Name);
  return out;
}

TEST(ConfigFormat, RootSortedByName) {
  Config c;
  c.Weights = {{"b", 2}, {"a", 26}};
  c.Colors = {255, 16};
  auto root = format::GetConfigFormat(c);
  EXPECT_EQ(Names(root), (std::vector<std::string>{"Colors", "Host", "Path", "Title", "Weights"}));
  EXPECT_EQ(root.MaxKeyLength, 7);
  EXPECT_EQ(root.TokenType(), format::ContainerToken);
  EXPECT_EQ(root.Field().Type->kind, format::Kind::Struct);
  EXPECT_TRUE(root.Field().Name.empty());

  auto& weights = dynamic_cast<format::ContainerNode&>(*root.Items[4]);
  EXPECT_EQ(Names(weights), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(weights.MaxKeyLength, 1);
  auto& a = dynamic_cast<format::ValueNode&>(*weights.Items[0]);
  // A container is not numeric, so its `base` is ignored and items print in decimal.
  EXPECT_EQ(a.Value, "26");
  EXPECT_EQ(a.Field().Base, 10);

  auto& colors = dynamic_cast<format::ContainerNode&>(*root.Items[0]);
  EXPECT_EQ(Names(colors), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(colors.MaxKeyLength, 0);
  EXPECT_EQ(dynamic_cast<format::ValueNode&>(*colors.Items[0]).Value, "255");
  EXPECT_EQ(*format::GetConfigFieldString(c, colors.Field()), "255|16");

  c.Weights = {{"long", 1}};
  weights.Update(&c.Weights);
  EXPECT_EQ(Names(weights), (std::vector<std::string>{"long"}));
  EXPECT_EQ(weights.MaxKeyLength, 4);
  c.Weights.clear();
  weights.Update(&c.Weights);
  EXPECT_EQ(weights.MaxKeyLength, 0);

  auto& title = dynamic_cast<format::ValueNode&>(*root.Items[3]);
  c.Title = "hi";
  title.Update(&c.Title);
  EXPECT_EQ(title.Value, "hi");
  EXPECT_EQ(title.TokenType(), format::StringToken);
  EXPECT_FALSE(title.IsEnum());
}

}  // namespace node_test
