#include <gtest/gtest.h>

#include "dispatch/format/format.hpp"

namespace field_test {

using namespace brimlet;

const format::EnumFormatter& Modes() {
  static const format::EnumFormatter f = format::CreateEnumFormatter({"None", "Markdown"});
  return f;
}

enum class Mode : std::int64_t { None, Markdown };

struct Base : types::EnumlessConfig {
  std::string Title;
};

struct Config : Base {
  std::string Color, Rooms, Pair, Bot, Empty, Described, Hexed, Text, Sep, Under, Any;
  std::int64_t Hex = 0, BadBase = 0, Plain = 0;
  std::uint16_t Port = 0;
  std::vector<std::string> Semi;
  Mode ParseMode = Mode::None;
  Mode Other = Mode::None;
  std::string webhookURL;  // internal state
  std::string _raw, é;
  std::int32_t X2 = 0;

  types::EnumMap Enums() const override { return {{"ParseMode", &Modes()}, {"other", &Modes()}}; }
  url::URL GetURL() const override { return {}; }
  Error SetURL(const url::URL&) override { return {}; }
};

constexpr auto FieldsOf(const Config*) {
  using format::Field;
  return format::Fields<Config>(
      Field("Title", &Config::Title, {.key = "title", .def = "", .title = ""}),
      Field("Color", &Config::Color, {.key = "colorError"}),
      Field("Rooms", &Config::Rooms, {.key = "rooms,room", .url = "host,port"}),
      Field("Pair", &Config::Pair, {.key = "a, b", .url = "Port"}),
      Field("Bot", &Config::Bot, {.optional = "uses bot default", .desc = "Bot name"}),
      Field("Empty", &Config::Empty, {.def = ""}),
      Field("Described", &Config::Described, {.desc = "only a description", .tpl = "{{.x}}"}),
      Field("Hex", &Config::Hex, {.base = "16"}), Field("BadBase", &Config::BadBase, {.base = "x"}),
      Field("Plain", &Config::Plain), Field("Text", &Config::Text, {.base = "16"}),
      Field("Port", &Config::Port, {.url = "port", .def = "25"}),
      Field("Semi", &Config::Semi, {.sep = ";;x"}), Field("Sep", &Config::Sep, {.url = "path"}),
      Field("Under", &Config::Under, {.url = "path1"}), Field("Any", &Config::Any, {.url = "path4,Query,"}),
      Field("ParseMode", &Config::ParseMode, {.key = "parsemode"}), Field("Other", &Config::Other),
      Field("webhookURL", &Config::webhookURL, {.key = "webhook"}), Field("é", &Config::é),
      Field("_raw", &Config::_raw), Field("2x", &Config::X2));
}

const format::FieldInfo& Info(std::string_view name) {
  for (const auto& f : format::GetFieldInfos<Config>())
    if (f.Name == name) return f;
  throw std::runtime_error("no field " + std::string(name));
}

TEST(FieldInfo, DeclarationOrderAndDefaults) {
  const auto& infos = format::GetFieldInfos<Config>();
  // webhookURL and é are hidden even when listed; _raw and 2x are visible.
  ASSERT_EQ(infos.size(), 20u);
  EXPECT_EQ(infos.front().Name, "Title");
  EXPECT_EQ(infos[17].Name, "Other");
  EXPECT_EQ(infos[18].Name, "_raw");
  EXPECT_EQ(infos[19].Name, "2x");
  const auto& plain = Info("Plain");
  EXPECT_TRUE(plain.Required);
  EXPECT_EQ(plain.Base, 10);
  EXPECT_EQ(plain.ItemSeparator, U',');
  EXPECT_TRUE(plain.Keys.empty());
  EXPECT_TRUE(plain.URLParts.empty());
  EXPECT_FALSE(plain.Title);
  EXPECT_EQ(plain.Type->kind, format::Kind::Int64);
  EXPECT_EQ(plain.Type, &format::TypeOf<std::int64_t>());
}

TEST(FieldInfo, Keys) {
  EXPECT_EQ(Info("Color").Keys, (std::vector<std::string>{"colorerror"}));
  EXPECT_EQ(Info("Rooms").Keys, (std::vector<std::string>{"rooms", "room"}));
  EXPECT_EQ(Info("Pair").Keys, (std::vector<std::string>{"a", " b"}));
}

TEST(FieldInfo, URLParts) {
  EXPECT_EQ(Info("Rooms").URLParts, (std::vector<format::URLPart>{format::URLHost, format::URLPort}));
  EXPECT_EQ(Info("Pair").URLParts, (std::vector<format::URLPart>{format::URLPort}));
  EXPECT_EQ(Info("Sep").URLParts, Info("Under").URLParts);
  EXPECT_EQ(Info("Sep").URLParts, (std::vector<format::URLPart>{format::URLPath}));
  EXPECT_EQ(Info("Any").URLParts,
            (std::vector<format::URLPart>{static_cast<format::URLPart>(8), format::URLQuery, format::URLQuery}));
  EXPECT_TRUE(Info("Port").IsURLPart(format::URLPort));
  EXPECT_FALSE(Info("Port").IsURLPart(format::URLHost));
}

TEST(FieldInfo, RequiredDescriptionTitleTemplate) {
  EXPECT_FALSE(Info("Bot").Required);
  EXPECT_EQ(Info("Bot").DefaultValue, "");
  EXPECT_EQ(Info("Bot").Description, "Bot name");
  EXPECT_FALSE(Info("Empty").Required);
  EXPECT_TRUE(Info("Described").Required);
  EXPECT_EQ(Info("Described").Template, "{{.x}}");
  EXPECT_TRUE(Info("Title").Title);
  EXPECT_FALSE(Info("Title").Required);
  EXPECT_EQ(Info("Port").DefaultValue, "25");
}

TEST(FieldInfo, BaseAndSeparator) {
  EXPECT_EQ(Info("Hex").Base, 16);
  EXPECT_EQ(Info("BadBase").Base, 10);
  EXPECT_EQ(Info("Text").Base, 0);
  EXPECT_EQ(Info("Port").Base, 10);
  EXPECT_EQ(Info("Semi").ItemSeparator, U';');
}

TEST(FieldInfo, EnumsByFieldName) {
  EXPECT_EQ(Info("ParseMode").EnumFormatter, &Modes());
  EXPECT_TRUE(Info("ParseMode").IsEnum());
  // Registered under something other than the field name: not found.
  EXPECT_EQ(Info("Other").EnumFormatter, nullptr);
  EXPECT_FALSE(Info("Other").IsEnum());
  EXPECT_EQ(Info("ParseMode").Type->kind, format::Kind::Int);
}

TEST(URLPart, TextsAndSuffixes) {
  struct Row {
    format::URLPart part;
    const char* text;
    char suffix;
  };
  for (auto [part, text, suffix] : {Row{format::URLQuery, "Query", '/'}, Row{format::URLUser, "User", ':'},
                                    Row{format::URLPassword, "Password", '@'}, Row{format::URLHost, "Host", ':'},
                                    Row{format::URLPort, "Port", '/'}, Row{format::URLPath, "Path", '/'},
                                    Row{static_cast<format::URLPart>(6), "URLPart(6)", '/'},
                                    Row{static_cast<format::URLPart>(8), "URLPart(8)", '/'}}) {
    EXPECT_EQ(format::String(part), text);
    EXPECT_EQ(format::Suffix(part), suffix);
  }
}

TEST(URLPart, ParseWords) {
  EXPECT_EQ(format::ParseURLPart("Port"), format::URLPort);
  EXPECT_EQ(format::ParseURLPart("PASS"), format::URLPassword);
  EXPECT_EQ(format::ParseURLPart("password"), format::URLPassword);
  EXPECT_EQ(format::ParseURLPart(""), format::URLQuery);
  EXPECT_EQ(format::ParseURLPart("path3"), static_cast<format::URLPart>(7));
  EXPECT_EQ(format::ParseURLParts("user,pass,user"),
            (std::vector<format::URLPart>{format::URLUser, format::URLPassword, format::URLUser}));
}

TEST(URLPartDeathTest, UnknownWordEndsTheProcess) {
  EXPECT_EXIT(format::ParseURLPart("hots"), testing::ExitedWithCode(1), "invalid URLPart");
}

}  // namespace field_test
