/*
 * Tests the format layer that reads and prints service config fields as text. FieldsOf lists each
 * Config member with its name and options such as base or separator. Set and Get look a field up
 * by name and go through SetConfigField and GetConfigFieldString. Parameterized cases pin the
 * accepted syntax, printed form and exact error text for integers of every width and base,
 * booleans, maps, lists, enums and custom property types. Other tests cover token types, keeping
 * old values after a failed set, EnumFormatter, and the number helpers.
 */
#include <gtest/gtest.h>

#include <variant>

#include "dispatch/format/format.hpp"

namespace codec_test {

using namespace brimlet;

// A property value: "kind:id"; "bad" is rejected, and id "!" cannot be printed.
struct Entity : types::ConfigProp {
  // Kind is the text before the first colon and ID everything after it.
  std::string Kind, ID;
  // Fails for ID "!" so the tests can see how printing copes with a property that cannot be
  // printed. Get then reports "invalid field value", and the token view shows <ERR>.
  Result<std::string> GetPropValue() const override {
    if (ID == "!") return Fail("unprintable");
    return Kind + ":" + ID;
  }
  // Splits at the first colon only, so "a:b:c" gives Kind "a" and ID "b:c". Input without a colon
  // fails and leaves Kind and ID as they were.
  Error SetFromProp(std::string_view v) override {
    auto colon = v.find(':');
    if (colon == std::string_view::npos) return Error::New("bad entity " + std::string(v));
    Kind = v.substr(0, colon);
    ID = v.substr(colon + 1);
    return {};
  }
  bool operator==(const Entity& o) const { return Kind == o.Kind && ID == o.ID; }
};

// A struct without the property interface, used to show that such structs are refused as props.
struct Plain {
  int x = 0;
};

// Values 0, 1 and 2 match the formatter's names by index.
enum class Level : std::int64_t { None, Low, High };

const format::EnumFormatter& LevelFormatter() {
  // Index 0 is the empty name, so Parse("") gives 0 and Print(0) gives "". The alias "1" parses to
  // Low, while "2" has no alias and is refused. Names() still lists only Low and High for this
  // formatter.
  static const format::EnumFormatter f = format::CreateEnumFormatter({"", "Low", "High"}, {{"1", 1}});
  return f;
}

// One member for each kind the codec handles or refuses. Enums links Priority and Coded to
// LevelFormatter, so both accept names.
struct Config : types::ServiceConfig {
  std::string Text;
  bool Flag = false;
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  format::Int I = {};
  std::uint8_t U8 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  std::uint64_t U64 = 0;
  // FieldsOf gives these base 16 or 2. The base changes printing only: Hex prints with 0x,
  // SignedHex as bare digits with a sign, and Binary as bare digits. Input still needs a prefix to
  // be read as hex: "50D9ff" fails on Hex, and "26" on SignedHex is decimal 26, printed 1a.
  std::uint64_t Hex = 0;
  std::int64_t SignedHex = 0;
  std::uint64_t Binary = 0;
  format::Uint U = {};
  Level Priority = Level::None;
  // An int32 with an enum formatter. It reads names but prints the number, so "High" prints as 2.
  std::int32_t Coded = 0;
  std::vector<std::string> List;
  std::vector<std::string> Semi;
  // A fixed size; a set must supply exactly two items.
  std::array<std::string, 2> Pair;
  std::vector<Entity> Entities;
  std::vector<std::shared_ptr<Entity>> EntityRefs;
  std::vector<std::int32_t> Numbers;
  std::map<std::string, std::string> Details;
  std::map<std::string, std::int64_t> Counts;
  std::map<std::string, std::uint8_t> Small;
  std::map<std::string, bool> Flags;
  // A non-string key type; setting is refused with "field key format is not supported".
  std::map<std::int32_t, std::string> ByNumber;
  Entity Target;
  // TargetRef, Ratio and Address are kinds the setter refuses. TargetRef still prints once it
  // points to an Entity, while Ratio and Address show as <?kind>.
  std::shared_ptr<Entity> TargetRef;
  Plain Struct;
  double Ratio = 0;
  format::Uintptr Address = {};

  // The pointers refer to the function-local static formatter, which lives for the whole run.
  types::EnumMap Enums() const override { return {{"Priority", &LevelFormatter()}, {"Coded", &LevelFormatter()}}; }
  url::URL GetURL() const override { return {}; }
  Error SetURL(const url::URL&) override { return {}; }
};

// The Config pointer only serves to select the type; its value is never read. Info finds fields by
// the names given here.
constexpr auto FieldsOf(const Config*) {
  using format::Field;
  return format::Fields<Config>(
      Field("Text", &Config::Text), Field("Flag", &Config::Flag), Field("I8", &Config::I8),
      Field("I16", &Config::I16), Field("I32", &Config::I32), Field("I64", &Config::I64), Field("I", &Config::I),
      Field("U8", &Config::U8), Field("U16", &Config::U16), Field("U32", &Config::U32), Field("U64", &Config::U64),
      Field("Hex", &Config::Hex, {.base = "16"}), Field("SignedHex", &Config::SignedHex, {.base = "16"}),
      Field("Binary", &Config::Binary, {.base = "2"}), Field("U", &Config::U),
      Field("Priority", &Config::Priority), Field("Coded", &Config::Coded), Field("List", &Config::List),
      Field("Semi", &Config::Semi, {.sep = ";"}), Field("Pair", &Config::Pair),
      Field("Entities", &Config::Entities), Field("EntityRefs", &Config::EntityRefs),
      Field("Numbers", &Config::Numbers), Field("Details", &Config::Details), Field("Counts", &Config::Counts),
      Field("Small", &Config::Small), Field("Flags", &Config::Flags), Field("ByNumber", &Config::ByNumber),
      Field("Target", &Config::Target), Field("TargetRef", &Config::TargetRef), Field("Struct", &Config::Struct),
      Field("Ratio", &Config::Ratio), Field("Address", &Config::Address));
}

// A linear search over the field infos. An unknown name throws, so a mistyped field in a case
// fails the test instead of going unnoticed.
const format::FieldInfo& Info(std::string_view name) {
  for (const auto& f : format::GetFieldInfos<Config>())
    if (f.Name == name) return f;
  throw std::runtime_error("no field " + std::string(name));
}

Error Set(Config& c, std::string_view field, std::string_view input) {
  return format::SetConfigField(c, input, Info(field));
}

// Turns a print failure into "error: " plus its text, so both outcomes compare as plain strings.
std::string Get(const Config& c, std::string_view field) {
  auto r = format::GetConfigFieldString(c, Info(field));
  return r ? *r : "error: " + r.error().text();
}

// printed is only read when error is null.
struct Case {
  const char* field;
  const char* input;
  const char* printed;  // text form after a successful set
  const char* error;    // expected error text, or null
};

class SetAndPrint : public testing::TestWithParam<Case> {};

// When a set fails, Reads compares the field with a fresh Config instead of a hard-coded text,
// which works for any kind.
TEST_P(SetAndPrint, Reads) {
  const Case& tc = GetParam();
  Config c;
  Error err = Set(c, tc.field, tc.input);
  if (tc.error) {
    EXPECT_EQ(err.text(), tc.error);
    // The field keeps its zero value.
    Config fresh;
    EXPECT_EQ(Get(c, tc.field), Get(fresh, tc.field));
  } else {
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(Get(c, tc.field), tc.printed);
  }
}

// Signed fields read 0x, 0b, 0o or 0O prefixes, a leading 0 as octal (010 is 8), and '#' as a hex
// prefix with the sign after it ("#-1a" is -26). Underscores are allowed only between digits or
// after a prefix. Unsigned fields refuse any sign, even "+1". The error quotes the text left after
// '#', so "#_ff" reports "_ff". Each width keeps its range, so I8 takes -128 but not 128.
INSTANTIATE_TEST_SUITE_P(
    Numbers, SetAndPrint,
    testing::Values(
        Case{"Hex", "0x50D9ff", "0x50d9ff", nullptr}, Case{"Hex", "#50D9ff", "0x50d9ff", nullptr},
        Case{"Hex", "50D9ff", nullptr, "strconv.ParseUint: parsing \"50D9ff\": invalid syntax"},
        Case{"U8", "255", "255", nullptr},
        Case{"U8", "256", nullptr, "strconv.ParseUint: parsing \"256\": value out of range"},
        Case{"U8", "-1", nullptr, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
        Case{"U8", "+1", nullptr, "strconv.ParseUint: parsing \"+1\": invalid syntax"},
        Case{"U16", "65535", "65535", nullptr},
        Case{"U16", "65536", nullptr, "strconv.ParseUint: parsing \"65536\": value out of range"},
        Case{"U32", "0xffffffff", "4294967295", nullptr},
        Case{"U64", "18446744073709551615", "18446744073709551615", nullptr},
        Case{"U64", "18446744073709551616", nullptr,
             "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
        Case{"U", "0b11", "3", nullptr},
        Case{"I64", "1_000", "1000", nullptr}, Case{"I64", "010", "8", nullptr},
        Case{"I64", "0b101", "5", nullptr}, Case{"I64", "0o17", "15", nullptr},
        Case{"I64", "0O17", "15", nullptr}, Case{"I64", "0x_ff", "255", nullptr},
        Case{"I64", "#-1a", "-26", nullptr}, Case{"I64", "+7", "7", nullptr}, Case{"I64", "0", "0", nullptr},
        Case{"I64", "-9223372036854775808", "-9223372036854775808", nullptr},
        Case{"I64", "9223372036854775808", nullptr,
             "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
        Case{"I64", "08", nullptr, "strconv.ParseInt: parsing \"08\": invalid syntax"},
        Case{"I64", "1__0", nullptr, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
        Case{"I64", "_1", nullptr, "strconv.ParseInt: parsing \"_1\": invalid syntax"},
        Case{"I64", "1_", nullptr, "strconv.ParseInt: parsing \"1_\": invalid syntax"},
        Case{"I64", "#_ff", nullptr, "strconv.ParseInt: parsing \"_ff\": invalid syntax"},
        Case{"I64", "#0xff", nullptr, "strconv.ParseInt: parsing \"0xff\": invalid syntax"},
        Case{"I64", "#", nullptr, "strconv.ParseInt: parsing \"\": invalid syntax"},
        Case{"I64", "", nullptr, "strconv.ParseInt: parsing \"\": invalid syntax"},
        Case{"I64", "0x", nullptr, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
        Case{"I64", " 1", nullptr, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
        Case{"I8", "-128", "-128", nullptr},
        Case{"I8", "128", nullptr, "strconv.ParseInt: parsing \"128\": value out of range"},
        Case{"I8", "-129", nullptr, "strconv.ParseInt: parsing \"-129\": value out of range"},
        Case{"I16", "-0x8000", "-32768", nullptr}, Case{"I32", "2147483647", "2147483647", nullptr},
        Case{"I32", "2147483648", nullptr, "strconv.ParseInt: parsing \"2147483648\": value out of range"},
        Case{"I", "42", "42", nullptr}, Case{"SignedHex", "26", "1a", nullptr},
        Case{"SignedHex", "-26", "-1a", nullptr}, Case{"Binary", "5", "101", nullptr}));

// Truth words match without case and include single letters such as Y and n. They print as Yes or
// No. "On" and the empty string are refused with the same message.
INSTANTIATE_TEST_SUITE_P(
    TruthValues, SetAndPrint,
    testing::Values(Case{"Flag", "Y", "Yes", nullptr}, Case{"Flag", "TRUE", "Yes", nullptr},
                    Case{"Flag", "1", "Yes", nullptr}, Case{"Flag", "yes", "Yes", nullptr},
                    Case{"Flag", "n", "No", nullptr}, Case{"Flag", "False", "No", nullptr},
                    Case{"Flag", "0", "No", nullptr},
                    Case{"Flag", "On", nullptr, "accepted values are 1, true, yes or 0, false, no"},
                    Case{"Flag", "", nullptr, "accepted values are 1, true, yes or 0, false, no"}));

// Pairs are key:value separated by commas and print sorted by key. A repeated key keeps its last
// value, and spaces are kept. Each pair needs exactly one colon, so empty input, "a" and "a:1:2"
// fail. Values are read by the map's value type, so "#ff" is 255 in Counts. Bool values and
// non-string keys are refused.
INSTANTIATE_TEST_SUITE_P(
    Maps, SetAndPrint,
    testing::Values(Case{"Details", "a:1,b:2", "a:1,b:2", nullptr}, Case{"Details", "b:2,a:1", "a:1,b:2", nullptr},
                    Case{"Details", "a:1,a:3", "a:3", nullptr}, Case{"Details", ":x", ":x", nullptr},
                    Case{"Details", " a: b", " a: b", nullptr},
                    Case{"Details", "", nullptr, "invalid field value format"},
                    Case{"Details", "a", nullptr, "invalid field value format"},
                    Case{"Details", "a:1:2", nullptr, "invalid field value format"},
                    Case{"Details", "a:1,b", nullptr, "invalid field value format"},
                    Case{"Counts", "a:#ff,b:-1", "a:255,b:-1", nullptr},
                    Case{"Counts", "a:x", nullptr, "strconv.ParseInt: parsing \"x\": invalid syntax"},
                    Case{"Small", "a:256", nullptr, "strconv.ParseUint: parsing \"256\": value out of range"},
                    Case{"Small", "a:0x10", "a:16", nullptr},
                    Case{"Flags", "a:1", nullptr, "map value format is not supported"},
                    Case{"ByNumber", "1:a", nullptr, "field key format is not supported"}));

// Empty items are kept, and empty input gives one empty item. Semi splits only on ';'. Entities
// reports the first bad item's own error. A list of int32 is refused for setting, although
// PrintsTokens shows it prints.
INSTANTIATE_TEST_SUITE_P(
    Lists, SetAndPrint,
    testing::Values(Case{"List", "a,b,,c", "a,b,,c", nullptr}, Case{"List", "", "", nullptr},
                    Case{"Semi", "x,y;z", "x,y;z", nullptr}, Case{"Pair", "a,b", "a,b", nullptr},
                    Case{"Pair", "a", nullptr, "field value count needs to be 2"},
                    Case{"Pair", "a,b,c", nullptr, "field value count needs to be 2"},
                    Case{"Entities", "team:ops,user:ann", "team:ops,user:ann", nullptr},
                    Case{"Entities", "team:ops,bad", nullptr, "bad entity bad"},
                    Case{"EntityRefs", "team:ops", "team:ops", nullptr},
                    Case{"EntityRefs", "nope", nullptr, "bad entity nope"},
                    Case{"Numbers", "1,2", nullptr, "field format is not supported"}));

// Text takes its input verbatim, commas and colons included. A Plain struct member is refused as a
// prop. Pointer, float and uintptr members fail with a message that names their kind.
INSTANTIATE_TEST_SUITE_P(
    OtherKinds, SetAndPrint,
    testing::Values(Case{"Text", "any text, even:this", "any text, even:this", nullptr},
                    Case{"Target", "team:ops", "team:ops", nullptr},
                    Case{"Target", "ops", nullptr, "bad entity ops"},
                    Case{"Struct", "x", nullptr, "struct field cannot be used as a prop"},
                    Case{"TargetRef", "team:ops", nullptr, "invalid field kind ptr"},
                    Case{"Ratio", "1.5", nullptr, "invalid field kind float64"},
                    Case{"Address", "1", nullptr, "invalid field kind uintptr"}));

// Names match without case, the alias "1" gives Low, and empty input gives None, printed as empty.
// "2" is High's index but has no alias, so it is refused.
INSTANTIATE_TEST_SUITE_P(
    Enums, SetAndPrint,
    testing::Values(Case{"Priority", "high", "High", nullptr}, Case{"Priority", "LOW", "Low", nullptr},
                    Case{"Priority", "1", "Low", nullptr}, Case{"Priority", "", "", nullptr},
                    Case{"Priority", "urgent", nullptr, "not a one of Low, High"},
                    Case{"Priority", "2", nullptr, "not a one of Low, High"},
                    // A formatter on a field of another integer kind reads names but prints numbers.
                    Case{"Coded", "High", "2", nullptr}, Case{"Coded", "x", nullptr, "not a one of Low, High"}));

// Each failing input here is refused after some of it has already parsed, such as the valid first
// item "team:c". The old values all survive, so a field is only assigned once its whole input
// parses.
TEST(Codec, FailedSetKeepsPreviousValue) {
  Config c;
  ASSERT_TRUE(Set(c, "Entities", "team:a,team:b").ok());
  ASSERT_TRUE(Set(c, "Details", "k:v").ok());
  ASSERT_TRUE(Set(c, "Counts", "k:1").ok());
  ASSERT_TRUE(Set(c, "Pair", "x,y").ok());
  ASSERT_TRUE(Set(c, "U8", "7").ok());
  // The first item is valid and the second is not.
  EXPECT_FALSE(Set(c, "Entities", "team:c,oops").ok());
  EXPECT_FALSE(Set(c, "Details", "a:1,b").ok());
  EXPECT_FALSE(Set(c, "Counts", "a:1,b:x").ok());
  EXPECT_FALSE(Set(c, "Pair", "z").ok());
  EXPECT_FALSE(Set(c, "U8", "300").ok());
  EXPECT_EQ(Get(c, "Entities"), "team:a,team:b");
  EXPECT_EQ(Get(c, "Details"), "k:v");
  EXPECT_EQ(Get(c, "Counts"), "k:1");
  EXPECT_EQ(Get(c, "Pair"), "x,y");
  EXPECT_EQ(c.U8, 7);
}

// Checks the parsed containers directly, not only their printed form.
TEST(Codec, ListsSplitOnTheirSeparator) {
  Config c;
  ASSERT_TRUE(Set(c, "List", "a,b,,c").ok());
  EXPECT_EQ(c.List, (std::vector<std::string>{"a", "b", "", "c"}));
  ASSERT_TRUE(Set(c, "List", "").ok());
  // An empty list input gives one empty string, not an empty vector.
  EXPECT_EQ(c.List, (std::vector<std::string>{""}));
  ASSERT_TRUE(Set(c, "Semi", "x,y;z").ok());
  EXPECT_EQ(c.Semi, (std::vector<std::string>{"x,y", "z"}));
  ASSERT_TRUE(Set(c, "Details", ":x").ok());
  EXPECT_EQ(c.Details, (std::map<std::string, std::string>{{"", "x"}}));
  ASSERT_TRUE(Set(c, "Counts", "a:#ff").ok());
  EXPECT_EQ(c.Counts.at("a"), 255);
}

// GetConfigFormat gives one node per field, and each value node carries its printed text and token
// type. Unprintable props and a null TargetRef show <ERR> as an error token. Kinds the codec
// cannot print show <?kind> as an unknown token.
TEST(Codec, PrintsTokens) {
  Config c;
  c.Flag = true;
  c.Priority = Level::High;
  c.Target.Kind = "team";
  c.Target.ID = "!";
  auto root = format::GetConfigFormat(c);
  std::map<std::string, std::pair<std::string, format::NodeTokenType>> got;
  for (const auto& item : root.Items) {
    // The cast skips items that are not value nodes.
    if (auto* v = dynamic_cast<const format::ValueNode*>(item.get())) got[v->Field().Name] = {v->Value, v->tokenType};
  }
  EXPECT_EQ(got["Flag"], std::make_pair(std::string("Yes"), format::TrueToken));
  EXPECT_EQ(got["Priority"], std::make_pair(std::string("High"), format::EnumToken));
  EXPECT_EQ(got["U8"], std::make_pair(std::string("0"), format::NumberToken));
  EXPECT_EQ(got["Text"], std::make_pair(std::string(""), format::StringToken));
  // Through Get, the failure reads "invalid field value", not the prop's own message.
  EXPECT_EQ(got["Target"], std::make_pair(std::string("<ERR>"), format::ErrorToken));
  EXPECT_EQ(got["TargetRef"], std::make_pair(std::string("<ERR>"), format::ErrorToken));
  EXPECT_EQ(got["Ratio"], std::make_pair(std::string("<?float64>"), format::UnknownToken));
  EXPECT_EQ(got["Address"], std::make_pair(std::string("<?uintptr>"), format::UnknownToken));
  EXPECT_EQ(Get(c, "Target"), "error: invalid field value");
  c.Target.ID = "ops";
  EXPECT_EQ(Get(c, "Target"), "team:ops");
  c.TargetRef = std::make_shared<Entity>(c.Target);
  EXPECT_EQ(Get(c, "TargetRef"), "team:ops");
  c.Numbers = {1, 20};
  EXPECT_EQ(Get(c, "Numbers"), "1,20");
}

// Parse returns -1 for an unknown name, and Print returns "Invalid" for any value outside the
// names' index range.
TEST(EnumFormatter, NamesParsePrint) {
  const auto& f = LevelFormatter();
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"Low", "High"}));
  // Names match without regard to case.
  EXPECT_EQ(f.Parse("high"), 2);
  EXPECT_EQ(f.Parse(""), 0);
  EXPECT_EQ(f.Parse("1"), 1);
  EXPECT_EQ(f.Parse("LOW"), 1);
  EXPECT_EQ(f.Parse("urgent"), -1);
  EXPECT_EQ(f.Print(0), "");
  EXPECT_EQ(f.Print(2), "High");
  EXPECT_EQ(f.Print(3), "Invalid");
  EXPECT_EQ(f.Print(-1), "Invalid");
  auto aliased = format::CreateEnumFormatter({"None", "Min"}, {{"Urgent", 1}});
  EXPECT_EQ(aliased.Names(), (std::vector<std::string>{"None", "Min"}));
  EXPECT_EQ(aliased.Parse("Urgent"), 1);
  // Aliases are matched exactly, unlike names.
  EXPECT_EQ(aliased.Parse("urgent"), -1);  // aliases match case-sensitively
  auto empty = format::CreateEnumFormatter({"", ""});
  EXPECT_TRUE(empty.Names().size() == 2);
}

// Returns the value and whether the text was understood. On failure the value is the default
// passed in, so "maybe" with true gives true.
TEST(Codec, ParseBool) {
  EXPECT_EQ(format::ParseBool("YES", false), std::make_pair(true, true));
  EXPECT_EQ(format::ParseBool("no", true), std::make_pair(false, true));
  EXPECT_EQ(format::ParseBool("maybe", true), std::make_pair(true, false));
  EXPECT_EQ(format::ParseBool("", false), std::make_pair(false, false));
}

TEST(Codec, PropertyHelpers) {
  auto e = format::GetConfigPropFromString<Entity>("user:ann");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ID, "ann");
  EXPECT_EQ(format::GetConfigPropFromString<Entity>("x").error().text(), "bad entity x");
  EXPECT_EQ(format::GetConfigPropFromString<Plain>("x").error().text(), "struct field cannot be used as a prop");
  EXPECT_EQ(*format::GetConfigPropString(*e), "user:ann");
  EXPECT_EQ(format::GetConfigPropString(Plain{}).error().text(), "struct field cannot be used as a prop");
}

// The FieldInfo is filled by hand with no Name. Base 16 on a uint64 prints with 0x. A list is
// joined with ItemSeparator and gets the unknown token, and an empty list prints as empty text.
TEST(Codec, ValuePrinter) {
  format::FieldInfo hex;
  hex.Type = &format::TypeOf<std::uint64_t>();
  hex.Base = 16;
  EXPECT_EQ(format::GetValueNodeValue(std::uint64_t{26}, hex).text, "0x1a");
  format::FieldInfo list;
  list.Type = &format::TypeOf<std::vector<std::string>>();
  list.ItemSeparator = U';';
  auto p = format::GetValueNodeValue(std::vector<std::string>{"x", "y"}, list);
  EXPECT_EQ(p.text, "x;y");
  EXPECT_EQ(p.token, format::UnknownToken);
  EXPECT_EQ(format::GetValueNodeValue(std::vector<std::string>{}, list).text, "");
}

// Base 0 prints decimal. Base 36 uses letters up to z. INT64_MIN prints in full, and an all-ones
// uint64 prints as 64 ones in base 2.
TEST(Codec, FormatNumbers) {
  EXPECT_EQ(format::FormatInt(-255, 16), "-ff");
  EXPECT_EQ(format::FormatInt(35, 36), "z");
  EXPECT_EQ(format::FormatInt(10, 0), "10");
  EXPECT_EQ(format::FormatUint(18446744073709551615u, 2), std::string(64, '1'));
  EXPECT_EQ(format::FormatInt(INT64_MIN, 10), "-9223372036854775808");
}

// Only '#' is removed, and it sets base 16. "0x" stays in place with base 0, and empty input also
// gives base 0.
TEST(Codec, StripNumberPrefix) {
  EXPECT_EQ(format::detail::StripNumberPrefix("#ff00ff"), std::make_pair(std::string_view("ff00ff"), 16));
  EXPECT_EQ(format::detail::StripNumberPrefix("0x10"), std::make_pair(std::string_view("0x10"), 0));
  EXPECT_EQ(format::detail::StripNumberPrefix(""), std::make_pair(std::string_view(""), 0));
}

}  // namespace codec_test
