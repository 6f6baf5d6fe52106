#pragma once
// The value codec: every field kind to and from its text form, the enum
// formatter, and the per-record metadata built once from a record's field table.

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "dispatch/format/field.hpp"

namespace brimlet::format {

// Names by value (position); leading empty names are placeholders. Aliases are
// further texts Parse accepts, matched case-sensitively.
class EnumFormatter final : public types::EnumFormatter {
 public:
  EnumFormatter(std::vector<std::string> names, std::map<std::string, std::int64_t> aliases = {});

  // The names from the first non-empty one on.
  std::vector<std::string> Names() const override;
  // The position of the name (case-insensitive), else the alias value, else -1.
  std::int64_t Parse(std::string_view s) const override;
  // The name of e, or "Invalid" when e is out of range.
  std::string Print(std::int64_t e) const override;

 private:
  std::vector<std::string> names;
  std::int64_t firstOffset = 0;
  std::map<std::string, std::int64_t, std::less<>> aliases;
  std::vector<std::string> lowerNames;
};

EnumFormatter CreateEnumFormatter(std::vector<std::string> names, std::map<std::string, std::int64_t> aliases = {});

// The truth value of 1/y/yes/true or 0/n/no/false (any case), and whether the text
// was one of them; otherwise {def, false}.
std::pair<bool, bool> ParseBool(std::string_view text, bool def);

// Integers from text: "#" means base 16 for the rest; otherwise the base comes
// from a 0x/0o/0b/0 prefix, underscores allowed between digits. bits is 8..64.
Result<std::int64_t> ParseInt(std::string_view text, int bits);
Result<std::uint64_t> ParseUint(std::string_view text, int bits);
// Digits in the given base (2..36) only: no prefix, sign or underscore.
Result<std::uint64_t> ParseUintBase(std::string_view text, int base, int bits);
// Lower-case digits in base (0 or out of 2..36 means 10), no prefix.
std::string FormatInt(std::int64_t v, std::int64_t base);
std::string FormatUint(std::uint64_t v, std::int64_t base);

namespace detail {

// "#rest" gives {rest, 16}; anything else {input, 0} (base from the number's prefix).
std::pair<std::string_view, int> StripNumberPrefix(std::string_view input);

template <class T> struct IsVector : std::false_type {};
template <class E, class A> struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T> struct IsStdArray : std::false_type {};
template <class E, std::size_t N> struct IsStdArray<std::array<E, N>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class K, class V, class Cmp, class A> struct IsMap<std::map<K, V, Cmp, A>> : std::true_type {};
template <class T> struct IsSharedPtr : std::false_type {};
template <class E> struct IsSharedPtr<std::shared_ptr<E>> : std::true_type {};
template <class T> struct PtrElem { using type = void; };
template <class E> struct PtrElem<std::shared_ptr<E>> { using type = E; };

template <class T>
consteval Kind IntKind() {
  if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    if constexpr (std::is_same_v<T, Uintptr>) return Kind::Uintptr;
    else if constexpr (std::is_signed_v<U> && sizeof(U) == 8) return Kind::Int;
    else if constexpr (std::is_unsigned_v<U> && sizeof(U) == 8) return Kind::Uint;
    else return IntKind<U>();
  } else if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1 ? Kind::Int8 : sizeof(T) == 2 ? Kind::Int16 : sizeof(T) == 4 ? Kind::Int32 : Kind::Int64;
  } else {
    return sizeof(T) == 1 ? Kind::Uint8 : sizeof(T) == 2 ? Kind::Uint16 : sizeof(T) == 4 ? Kind::Uint32 : Kind::Uint64;
  }
}

template <class T>
consteval Kind KindOf() {
  if constexpr (std::is_same_v<T, std::string>) return Kind::String;
  else if constexpr (std::is_same_v<T, bool>) return Kind::Bool;
  else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) return IntKind<T>();
  else if constexpr (std::is_same_v<T, float>) return Kind::Float32;
  else if constexpr (std::is_floating_point_v<T>) return Kind::Float64;
  else if constexpr (IsVector<T>::value) return Kind::Slice;
  else if constexpr (IsStdArray<T>::value) return Kind::Array;
  else if constexpr (IsMap<T>::value) return Kind::Map;
  else if constexpr (IsSharedPtr<T>::value) return Kind::Pointer;
  else if constexpr (std::is_class_v<T>) return Kind::Struct;
  else return Kind::Invalid;
}

template <class T>
constexpr bool kIsProp = std::is_class_v<T> && std::is_base_of_v<types::ConfigProp, T>;

// Non-template pieces of the codec.
Error ErrorText(std::string_view text);
Error InvalidKind(Kind k);
Error NotAProp();
std::vector<std::string_view> SplitAll(std::string_view s, std::string_view sep);
std::string SeparatorText(char32_t sep);
Printed PrintContainer(const void* value, const FieldInfo& field);
Printed PrintProp(Result<std::string> r);
std::string IndexText(std::size_t i);

template <class T>
constexpr const TypeInfo& TypeOf();

// Reads one map value of type V.
template <class V>
Result<V> MapValue(std::string_view text) {
  constexpr Kind k = KindOf<V>();
  if constexpr (k == Kind::String) {
    return std::string(text);
  } else if constexpr (kind::IsSigned(k)) {
    auto r = ParseInt(text, sizeof(V) * 8);
    if (!r) return Fail(r.error());
    return static_cast<V>(*r);
  } else if constexpr (kind::IsUnsigned(k)) {
    auto r = ParseUint(text, sizeof(V) * 8);
    if (!r) return Fail(r.error());
    return static_cast<V>(*r);
  } else {
    return Fail(ErrorText("map value format is not supported"));
  }
}

// A new property value filled from text.
template <class T>
Result<T> PropFromString(std::string_view text) {
  if constexpr (kIsProp<T>) {
    T v{};
    if (Error err = v.SetFromProp(text); !err.ok()) return Fail(std::move(err));
    return v;
  } else {
    return Fail(NotAProp());
  }
}

template <class T>
Result<std::string> PropString(const T& v) {
  if constexpr (kIsProp<T>) {
    return v.GetPropValue();
  } else {
    return Fail(NotAProp());
  }
}

// One list or array item from text.
template <class E>
Result<E> ItemFromString(std::string_view text) {
  if constexpr (std::is_same_v<E, std::string>) {
    return std::string(text);
  } else if constexpr (IsSharedPtr<E>::value) {
    using P = typename E::element_type;
    auto r = PropFromString<P>(text);
    if (!r) return Fail(r.error());
    return std::make_shared<P>(std::move(*r));
  } else {
    return PropFromString<E>(text);
  }
}

template <class T>
Error SetValue(void* p, std::string_view text, const FieldInfo& field) {
  T& v = *static_cast<T*>(p);
  constexpr Kind k = KindOf<T>();
  if constexpr (k == Kind::String) {
    v.assign(text.data(), text.size());
    return {};
  } else if constexpr (kind::IsUnsigned(k)) {
    auto r = ParseUint(text, sizeof(T) * 8);
    if (!r) return r.error();
    v = static_cast<T>(*r);
    return {};
  } else if constexpr (kind::IsSigned(k)) {
    auto r = ParseInt(text, sizeof(T) * 8);
    if (!r) return r.error();
    v = static_cast<T>(*r);
    return {};
  } else if constexpr (k == Kind::Bool) {
    auto [b, ok] = ParseBool(text, false);
    if (!ok) return ErrorText("accepted values are 1, true, yes or 0, false, no");
    v = b;
    return {};
  } else if constexpr (k == Kind::Map) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    if constexpr (!std::is_same_v<K, std::string>) {
      return ErrorText("field key format is not supported");
    } else {
      T m;
      for (std::string_view piece : SplitAll(text, ",")) {
        auto parts = SplitAll(piece, ":");
        if (parts.size() != 2) return ErrorText("invalid field value format");
        auto r = MapValue<V>(parts[1]);
        if (!r) return r.error();
        m.insert_or_assign(std::string(parts[0]), std::move(*r));
      }
      v = std::move(m);
      return {};
    }
  } else if constexpr (k == Kind::Struct) {
    auto r = PropFromString<T>(text);
    if (!r) return r.error();
    v = std::move(*r);
    return {};
  } else if constexpr (k == Kind::Slice || k == Kind::Array) {
    using E = typename T::value_type;
    using Item = std::conditional_t<IsSharedPtr<E>::value, typename PtrElem<E>::type, E>;
    if constexpr (!std::is_same_v<Item, std::string> && KindOf<Item>() != Kind::Struct) {
      return ErrorText("field format is not supported");
    } else {
      std::vector<E> items;
      auto pieces = SplitAll(text, SeparatorText(field.ItemSeparator));
      items.reserve(pieces.size());
      for (std::string_view piece : pieces) {
        auto r = ItemFromString<E>(piece);
        if (!r) return r.error();
        items.push_back(std::move(*r));
      }
      if constexpr (k == Kind::Slice) {
        v.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
      } else {
        if (items.size() != std::tuple_size_v<T>)
          return ErrorText("field value count needs to be " + std::to_string(std::tuple_size_v<T>));
        std::move(items.begin(), items.end(), v.begin());
      }
      return {};
    }
  } else {
    return InvalidKind(k);
  }
}

template <class T>
Printed PrintValue(const void* p, const FieldInfo& field) {
  const T& v = *static_cast<const T*>(p);
  constexpr Kind k = KindOf<T>();
  if constexpr (k == Kind::Int) {
    if (field.IsEnum()) return {field.EnumFormatter->Print(static_cast<std::int64_t>(v)), EnumToken};
  }
  if constexpr (k == Kind::Bool) {
    return v ? Printed{"Yes", TrueToken} : Printed{"No", FalseToken};
  } else if constexpr (kind::IsSigned(k)) {
    return {FormatInt(static_cast<std::int64_t>(v), field.Base), NumberToken};
  } else if constexpr (kind::IsUnsigned(k)) {
    std::string out = field.Base == 16 ? "0x" : "";
    out += FormatUint(static_cast<std::uint64_t>(v), field.Base);
    return {std::move(out), NumberToken};
  } else if constexpr (k == Kind::Slice || k == Kind::Array || k == Kind::Map) {
    return PrintContainer(p, field);
  } else if constexpr (k == Kind::Struct) {
    return PrintProp(PropString(v));
  } else if constexpr (k == Kind::Pointer) {
    if (!v) return PrintProp(Fail(NotAProp()));
    return PrintProp(PropString(*v));
  } else if constexpr (k == Kind::String) {
    return {v, StringToken};
  } else {
    std::string out = "<?";
    out += kind::Name(k);
    out += '>';
    return {std::move(out), UnknownToken};
  }
}

template <class T>
void ForEach(const void* p, void* ctx, ItemFn fn) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (IsMap<T>::value) {
    for (const auto& [key, item] : v) {
      if constexpr (std::is_same_v<typename T::key_type, std::string>) {
        fn(ctx, key, &item);
      } else {
        fn(ctx, std::to_string(key), &item);
      }
    }
  } else {
    for (const auto& item : v) fn(ctx, {}, &item);
  }
}

template <class T>
void StoreInt(void* p, std::int64_t v) {
  *static_cast<T*>(p) = static_cast<T>(v);
}
template <class T>
std::int64_t LoadInt(const void* p) {
  return static_cast<std::int64_t>(*static_cast<const T*>(p));
}

template <class T>
struct TypeHolder;

template <class T>
consteval TypeInfo MakeTypeInfo() {
  static_assert(!std::is_same_v<T, std::vector<bool>>, "lists of truth values have no text form");
  TypeInfo t;
  t.kind = KindOf<T>();
  t.set = &SetValue<T>;
  t.print = &PrintValue<T>;
  if constexpr (kind::IsSigned(KindOf<T>()) || kind::IsUnsigned(KindOf<T>()) || KindOf<T>() == Kind::Uintptr) {
    t.bits = sizeof(T) * 8;
    t.storeInt = &StoreInt<T>;
    t.loadInt = &LoadInt<T>;
  }
  if constexpr (IsVector<T>::value || IsStdArray<T>::value || IsMap<T>::value) {
    t.forEach = &ForEach<T>;
  }
  if constexpr (IsVector<T>::value || IsStdArray<T>::value) t.elem = &TypeHolder<typename T::value_type>::value;
  if constexpr (IsStdArray<T>::value) t.len = std::tuple_size_v<T>;
  if constexpr (IsMap<T>::value) {
    t.key = &TypeHolder<typename T::key_type>::value;
    t.elem = &TypeHolder<typename T::mapped_type>::value;
  }
  if constexpr (IsSharedPtr<T>::value) t.elem = &TypeHolder<typename T::element_type>::value;
  t.prop = kIsProp<T>;
  return t;
}

template <class T>
struct TypeHolder {
  static constexpr TypeInfo value = MakeTypeInfo<T>();
};

template <class T>
constexpr const TypeInfo& TypeOf() {
  return TypeHolder<T>::value;
}

// The metadata of one record type, built once.
struct RecordMeta {
  std::vector<FieldInfo> fields;  // visible fields, declaration order
  std::vector<std::unique_ptr<MemberAccess>> members;
  std::vector<std::string> keys;             // every key and alias, ascending
  std::vector<const FieldInfo*> keyFields;   // the field of keys[i]
  std::int64_t maxNameLength = 0;
  const TypeInfo* type = nullptr;

  // The field of an exactly matching key, or null.
  const FieldInfo* FindKey(std::string_view key) const;
};

template <class C, class T>
struct MemberOf final : MemberAccess {
  explicit MemberOf(T C::* m) : member(m) {}
  void* Get(void* record) const override { return &(static_cast<C*>(record)->*member); }
  T C::* member;
};

// Fills a FieldInfo from the attributes (base, keys, URL parts, separator, enums).
FieldInfo MakeFieldInfo(const char* name, const TypeInfo* type, const Attrs& attrs, const types::EnumMap& enums);
// A name that begins with a character that upper-casing changes is internal state.
bool IsHiddenName(std::string_view name);
// Sorts the key table once every field is in.
void FinishMeta(RecordMeta& meta);

template <class C, class T>
void AddField(RecordMeta& meta, const FieldDef<C, T>& def, const types::EnumMap& enums) {
  if (IsHiddenName(def.name)) return;
  meta.members.push_back(std::make_unique<MemberOf<C, T>>(def.member));
  FieldInfo fi = MakeFieldInfo(def.name, &TypeOf<T>(), def.attrs, enums);
  fi.Member = meta.members.back().get();
  meta.fields.push_back(std::move(fi));
}

template <class C>
RecordMeta BuildMeta() {
  // Found next to the record by argument-dependent lookup.
  const auto table = FieldsOf(static_cast<const C*>(nullptr));
  types::EnumMap enums;
  if constexpr (requires(const C& c) { c.Enums(); }) {
    const C probe{};
    enums = probe.Enums();
  }
  RecordMeta meta;
  meta.type = &TypeOf<C>();
  std::apply([&](const auto&... defs) { (AddField(meta, defs, enums), ...); }, table.defs);
  FinishMeta(meta);
  return meta;
}

template <class C>
const RecordMeta& MetaOf() {
  static const RecordMeta meta = BuildMeta<C>();
  return meta;
}

Error SetField(void* record, std::string_view input, const FieldInfo& field);
Result<std::string> GetFieldString(const void* record, const FieldInfo& field);

}  // namespace detail

using detail::TypeOf;

// The FieldInfo of every visible field of record type C, in declaration order.
template <class C>
const std::vector<FieldInfo>& GetFieldInfos() {
  return detail::MetaOf<C>().fields;
}

// Whether a key of entries (a query's or the Params' key-value pairs) names the field called
// name of C, as applying them would match it; a service's own setting then wins over a default.
template <class C, class Entries>
bool NamesField(const Entries& entries, std::string_view name) {
  for (const auto& field : GetFieldInfos<C>()) {
    if (field.Name != name) continue;
    for (const auto& entry : entries) {
      const std::string key = text::ToLower(entry.first);
      for (const auto& k : field.Keys)
        if (k == key) return true;
    }
  }
  return false;
}

// Parses input into the field of config that field describes (a FieldInfo of C).
// On failure the field keeps its previous value.
template <class C>
Error SetConfigField(C& config, std::string_view input, const FieldInfo& field) {
  return detail::SetField(static_cast<void*>(&config), input, field);
}

// The field's text form; "invalid field value" when a property value cannot print.
template <class C>
Result<std::string> GetConfigFieldString(const C& config, const FieldInfo& field) {
  return detail::GetFieldString(static_cast<const void*>(&config), field);
}

// The text form of a value of type T printed as field says ("getValueNodeValue").
template <class T>
Printed GetValueNodeValue(const T& value, const FieldInfo& field) {
  return TypeOf<T>().print(&value, field);
}

// A new property value of type T filled by SetFromProp.
template <class T>
Result<T> GetConfigPropFromString(std::string_view text) {
  return detail::PropFromString<T>(text);
}

// The property value's text from GetPropValue.
template <class T>
Result<std::string> GetConfigPropString(const T& value) {
  return detail::PropString<T>(value);
}

}  // namespace brimlet::format
