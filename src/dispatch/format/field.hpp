#pragma once
// The configuration field model: how a configuration record declares its fields,
// and FieldInfo, the metadata of one field that the codec and the resolver act on.
//
// A record declares its visible fields once, in a constexpr function found by
// argument-dependent lookup next to the record (hidden fields are simply not listed):
//
//   struct Config : types::EnumlessConfig {
//     std::string WebhookID, Title;
//     std::uint64_t Color = 0;
//     bool SplitLines = false;
//     url::URL GetURL() const override;
//     Error SetURL(const url::URL& u) override;
//   };
//   constexpr auto FieldsOf(const Config*) {
//     return format::Fields<Config>(
//         format::Field("WebhookID", &Config::WebhookID, {.url = "host"}),
//         format::Field("Title", &Config::Title, {.key = "title", .def = ""}),
//         format::Field("Color", &Config::Color, {.key = "color", .def = "0x50D9ff", .desc = "...", .base = "16"}),
//         format::Field("SplitLines", &Config::SplitLines, {.key = "splitLines", .def = "Yes"}));
//   }
//
// List the fields in declaration order; the name is the member's name (a listed
// name that begins with a lower-case letter is hidden, as unlisted fields are). Attributes
// (designated initializers, in this order; leave out the ones a field does not have):
//   key      comma-separated query keys, primary first ("rooms,room"); lower-cased
//   url      comma-separated URL parts ("host,port"); unknown words fail to compile
//   def      the default, in text form; also marks the field optional
//   optional any text; marks the field optional (the text is not kept)
//   desc     description
//   base     decimal base for printing numbers ("16")
//   sep      item separator of lists, arrays and maps (first byte counts)
//   tpl      template text
//   title    any text; marks the field as a title
// An absent attribute is nullptr; "" is present and empty (".def = \"\"").
//
// Value kinds follow the member type: std::string; bool; std::int8_t..std::int64_t;
// std::uint8_t..std::uint64_t; enumerations: an enum (or format::Int) with underlying
// std::int64_t is the platform-width signed kind and prints through the EnumFormatter
// that the record's Enums() gives under the field name; format::Uint is the
// platform-width unsigned kind; float/double (no text form); std::vector<T> and
// std::array<T, N> of std::string or of property values (or std::shared_ptr to
// them); std::map<std::string, std::string or integer>; property values: classes
// deriving from types::ConfigProp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "dispatch/contract/types.hpp"
#include "lib/kind.hpp"
#include "base/error.hpp"

namespace brimlet::format {

using kind::Kind;

// The platform-width integer kinds, for fields that want them without an enum of their own.
enum class Int : std::int64_t {};
enum class Uint : std::uint64_t {};
enum class Uintptr : std::uintptr_t {};

// Components of a notification URL that can fill a field.
enum URLPart : std::int32_t { URLQuery = 0, URLUser, URLPassword, URLHost, URLPort, URLPath };

// "Query", "User", ... ; values above URLPath print as "URLPart(N)".
std::string String(URLPart p);
// The character that follows the part in a written URL.
char Suffix(URLPart p);
// Looks a (case-insensitive) word up; an unknown word logs "invalid URLPart" and exits 1.
URLPart ParseURLPart(std::string_view word);
// Splits at every "," and parses each piece, keeping order and repetitions.
std::vector<URLPart> ParseURLParts(std::string_view text);

namespace detail {
// The part a lower-case word names, or -1.
constexpr int URLPartOfWord(std::string_view w) {
  if (w.empty() || w == "query") return URLQuery;
  if (w == "user") return URLUser;
  if (w == "pass" || w == "password") return URLPassword;
  if (w == "host") return URLHost;
  if (w == "port") return URLPort;
  if (w == "path" || w == "path1") return URLPath;
  if (w == "path2") return URLPath + 1;
  if (w == "path3") return URLPath + 2;
  if (w == "path4") return URLPath + 3;
  return -1;
}
}  // namespace detail

// The `url` attribute, parsed when the program is built.
class URLSpec {
 public:
  static constexpr std::size_t kMax = 8;

  constexpr URLSpec() = default;
  consteval URLSpec(const char* text) : present_(true) {  // NOLINT: implicit by design
    std::string_view s(text);
    std::size_t start = 0;
    while (true) {
      std::size_t end = s.find(',', start);
      std::string_view piece = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      char lower[16] = {};
      if (piece.size() >= sizeof lower) throw "invalid URLPart";
      for (std::size_t i = 0; i < piece.size(); ++i) {
        char c = piece[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
      int part = detail::URLPartOfWord(std::string_view(lower, piece.size()));
      if (part < 0) throw "invalid URLPart";
      if (count_ == kMax) throw "too many URL parts";
      parts_[count_++] = static_cast<URLPart>(part);
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }

  constexpr bool present() const { return present_; }
  std::vector<URLPart> parts() const { return {parts_.begin(), parts_.begin() + count_}; }

 private:
  std::array<URLPart, kMax> parts_{};
  std::size_t count_ = 0;
  bool present_ = false;
};

// Per-field attributes; see the top of this file.
struct Attrs {
  const char* key = nullptr;
  URLSpec url = {};
  const char* def = nullptr;
  const char* optional = nullptr;
  const char* desc = nullptr;
  const char* base = nullptr;
  const char* sep = nullptr;
  const char* tpl = nullptr;
  const char* title = nullptr;
};

// Classifies a printed value.
enum NodeTokenType : std::int32_t {
  UnknownToken = 0,
  NumberToken,
  StringToken,
  EnumToken,
  TrueToken,
  FalseToken,
  PropToken,
  ErrorToken,
  ContainerToken,
};

// A value's text form and its token.
struct Printed {
  std::string text;
  NodeTokenType token = UnknownToken;
};

struct FieldInfo;
using ItemFn = void (*)(void* ctx, std::string_view key, const void* item);

// The value-kind descriptor of a type, with the codec entry points for values of it.
// One constant instance per type (TypeOf<T>()); compare by address.
struct TypeInfo {
  Kind kind = Kind::Invalid;
  int bits = 0;                    // integers: 8, 16, 32 or 64
  const TypeInfo* elem = nullptr;  // list or array item, map value, or the referenced type
  const TypeInfo* key = nullptr;   // map key
  std::size_t len = 0;             // array length
  bool prop = false;               // implements types::ConfigProp
  // value points at an object of this type.
  Error (*set)(void* value, std::string_view text, const FieldInfo& field) = nullptr;
  Printed (*print)(const void* value, const FieldInfo& field) = nullptr;
  void (*storeInt)(void* value, std::int64_t v) = nullptr;     // integer kinds only
  std::int64_t (*loadInt)(const void* value) = nullptr;        // integer kinds only
  void (*forEach)(const void* value, void* ctx, ItemFn fn) = nullptr;  // lists, arrays, maps
};

namespace detail {
// Reaches one member of a record given as void* (pointing at the record's own type).
struct MemberAccess {
  virtual ~MemberAccess() = default;
  virtual void* Get(void* record) const = 0;
  const void* Get(const void* record) const { return Get(const_cast<void*>(record)); }
};
}  // namespace detail

// The metadata of one configuration field.
struct FieldInfo {
  std::string Name;
  const TypeInfo* Type = nullptr;
  const types::EnumFormatter* EnumFormatter = nullptr;
  std::string Description;
  std::string DefaultValue;
  std::string Template;
  bool Required = true;
  std::vector<URLPart> URLParts;
  bool Title = false;
  std::int64_t Base = 0;
  std::vector<std::string> Keys;  // lower case, primary first
  char32_t ItemSeparator = U',';
  // Reaches the field in its record; null for list items, map entries and roots.
  const detail::MemberAccess* Member = nullptr;

  bool IsEnum() const { return EnumFormatter != nullptr && Type != nullptr && Type->kind == Kind::Int; }
  bool IsURLPart(URLPart p) const {
    for (URLPart q : URLParts)
      if (q == p) return true;
    return false;
  }
};

// One entry of a record's field table.
template <class C, class T>
struct FieldDef {
  using record_type = C;
  using value_type = T;
  const char* name;
  T C::* member;
  Attrs attrs;
};

template <class C, class T>
constexpr FieldDef<C, T> Field(const char* name, T C::* member, Attrs attrs = {}) {
  return {name, member, attrs};
}

// A record's field table, in declaration order.
template <class Rec, class... Ts>
struct FieldTable {
  std::tuple<FieldDef<Rec, Ts>...> defs;
};

// Builds the table of record Rec; members declared in a base of Rec are accepted.
template <class Rec, class... Defs>
constexpr auto Fields(const Defs&... defs) {
  return FieldTable<Rec, typename Defs::value_type...>{
      {FieldDef<Rec, typename Defs::value_type>{defs.name, defs.member, defs.attrs}...}};
}

}  // namespace brimlet::format
