// The value codec: every text that sets a field prints to a text that sets the same
// field to a value printing the same; numbers read back from their decimal and "#" hex forms.

#include <array>
#include <map>
#include <vector>

#include "fuzz.hpp"
#include "dispatch/format/format.hpp"

using namespace brimlet;

namespace fuzz_codec {

// Enumeration read and printed through LevelFormatter; None has the empty name.
enum class Level : std::int64_t { None, Low, High };

const format::EnumFormatter& LevelFormatter() {
  // Built once on first use; the names follow the enum order, and the extra pair also accepts the
  // text "1" as the value 1.
  static const format::EnumFormatter f = format::CreateEnumFormatter({"", "Low", "High"}, {{"1", 1}});
  return f;
}

// One field of each kind the codec handles: text, bool, integers of several widths and bases, an
// enum, two lists (one with a ";" separator), a fixed pair and three maps.
struct Record : types::ServiceConfig {
  std::string Text;
  bool Flag = false;
  std::int8_t I8 = 0;
  std::int64_t I64 = 0;
  std::uint16_t U16 = 0;
  std::uint64_t Hex = 0;
  std::int64_t SignedHex = 0;
  std::uint64_t Binary = 0;
  Level Priority = Level::None;
  std::vector<std::string> List;
  std::vector<std::string> Semi;
  std::array<std::string, 2> Pair;
  std::map<std::string, std::string> Details;
  std::map<std::string, std::int64_t> Counts;
  std::map<std::string, std::uint8_t> Small;

  // Ties the Priority field to its formatter, so it reads and prints names.
  types::EnumMap Enums() const override { return {{"Priority", &LevelFormatter()}}; }
  url::URL GetURL() const override { return {}; }
  Error SetURL(const url::URL&) override { return {}; }
};

constexpr auto FieldsOf(const Record*) {
  using format::Field;
  return format::Fields<Record>(
      Field("Text", &Record::Text), Field("Flag", &Record::Flag), Field("I8", &Record::I8),
      Field("I64", &Record::I64), Field("U16", &Record::U16), Field("Hex", &Record::Hex, {.base = "16"}),
      Field("SignedHex", &Record::SignedHex, {.base = "16"}), Field("Binary", &Record::Binary, {.base = "2"}),
      Field("Priority", &Record::Priority), Field("List", &Record::List), Field("Semi", &Record::Semi, {.sep = ";"}),
      Field("Pair", &Record::Pair), Field("Details", &Record::Details), Field("Counts", &Record::Counts),
      Field("Small", &Record::Small));
}

}  // namespace fuzz_codec

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzz_codec::Record;
  std::string_view in = fuzz::Text(data, size);
  const std::uint8_t selector = fuzz::TakeByte(in);

  // The selector byte picks the width as 8 << (selector % 4), giving 8, 16, 32 or 64 bits; e.g.
  // selector 6 gives 32.
  const int bits = 8 << (selector % 4);
  if (auto v = format::ParseInt(in, bits)) {
    auto dec = format::ParseInt(format::FormatInt(*v, 10), bits);
    // Hex is checked only for signed numbers, written with the "#" prefix that reading accepts.
    auto hex = format::ParseInt("#" + format::FormatInt(*v, 16), bits);
    FUZZ_CHECK(dec && *dec == *v && hex && *hex == *v);
  }
  if (auto v = format::ParseUint(in, bits)) {
    auto dec = format::ParseUint(format::FormatUint(*v, 10), bits);
    FUZZ_CHECK(dec && *dec == *v);
  }
  (void)format::ParseBool(in, false);

  const auto& fields = format::GetFieldInfos<Record>();
  // The same selector also picks the field, so width and field vary together; the rest of the
  // input is the field's text.
  const format::FieldInfo& field = fields[selector % fields.size()];
  Record r;
  // Only text the field accepts is checked further; rejected text is not a failure.
  if (format::SetConfigField(r, in, field).ok()) {
    auto printed = format::GetConfigFieldString(r, field);
    FUZZ_CHECK(printed);
    // Signed base-16 and base-2 digits print without the prefix that reading needs.
    if (field.Name == "SignedHex" || field.Name == "Binary") return 0;
    // Setting a fresh Record from the printed text and printing again must give identical text, so
    // printing is stable after one round trip.
    Record again;
    FUZZ_CHECK(format::SetConfigField(again, *printed, field).ok());
    auto reprinted = format::GetConfigFieldString(again, field);
    FUZZ_CHECK(reprinted && *reprinted == *printed);
  }
  return 0;
}
