#pragma once
// Our JSON values: objects keep their members in the order they were set, numbers
// keep their integer or floating kind. Writing escapes as request bodies need;
// reading matches member names without regard to case and ignores unknown ones.

#include <concepts>
#include <limits>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace brimlet::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
// Members in insertion order.
using Object = std::vector<Member>;

enum class Kind { Null, Bool, Int, Uint, Double, String, Array, Object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T n) {
    if constexpr (std::is_signed_v<T>) v_ = static_cast<std::int64_t>(n);
    else v_ = static_cast<std::uint64_t>(n);
  }
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(json::Array a) : v_(std::move(a)) {}
  Value(json::Object o) : v_(std::move(o)) {}

  static Value MakeObject() { return Value(json::Object{}); }
  static Value MakeArray() { return Value(json::Array{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Int || kind() == Kind::Uint || kind() == Kind::Double; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors for the held kind. On another kind the const ones give false, 0 or an empty
  // value, and the mutable ones first turn the value into an empty one of their kind.
  bool as_bool() const { return Get<bool>(); }
  std::int64_t as_int() const { return Get<std::int64_t>(); }
  std::uint64_t as_uint() const { return Get<std::uint64_t>(); }
  double as_double() const { return Get<double>(); }
  const std::string& as_string() const { return Get<std::string>(); }
  const json::Array& as_array() const { return Get<json::Array>(); }
  json::Array& as_array() { return Make<json::Array>(); }
  const json::Object& as_object() const { return Get<json::Object>(); }
  json::Object& as_object() { return Make<json::Object>(); }

  // Object building. Set replaces a member of the same name in place, else appends;
  // a value of another kind becomes an empty object first. Both return *this for chaining.
  Value& Set(std::string name, Value v);
  // Set unless v is empty as an omitted member is: false, 0, "", null, [] or {}.
  Value& SetOmitEmpty(std::string name, Value v);
  // Array building; a value of another kind becomes an empty array first.
  Value& Push(Value v);

  // Member lookup: exact name, or the last member whose name equals without regard to case.
  const Value* Find(std::string_view name) const;
  const Value* FindFold(std::string_view name) const;

  // True for the values an omitted member has (see SetOmitEmpty).
  bool IsEmpty() const;

  bool operator==(const Value&) const = default;

 private:
  template <class T>
  const T& Get() const {
    static const T kEmpty{};
    const T* p = std::get_if<T>(&v_);
    return p ? *p : kEmpty;
  }
  template <class T>
  T& Make() {
    if (!std::holds_alternative<T>(v_)) v_ = T{};
    return std::get<T>(v_);
  }

  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, json::Array, json::Object> v_;
};

// Compact: no white space. Indented: a line break after every "{", "[" and ",", each
// name followed by ": ", closers on their own line, "{}" and "[]" for empty, with
// `indent` repeated per level (the request bodies use an empty unit).
enum class Layout { Compact, Indented };

struct WriteOptions {
  Layout layout = Layout::Compact;
  std::string indent{};
  // "<", ">" and "&" as \u003c, \u003e and \u0026 (request bodies); log lines keep them.
  bool escape_html = true;
};

// Fails only for a number that JSON cannot hold (NaN, infinities) or nesting too deep.
Result<std::string> Write(const Value& v, const WriteOptions& options = {});
// The quoted, escaped form of one string.
std::string Quote(std::string_view s, bool escape_html = true);

// Parses one JSON document. Empty or blank text is an error ("unexpected end of JSON input").
Result<Value> Parse(std::string_view text);

// ---- Records ---------------------------------------------------------------------------
//
// A record lists its members once, next to its type, for reading and for writing:
//
//   constexpr auto MembersOf(const Reply*) {
//     return std::tuple(json::Key("ok", &Reply::ok), json::OmitEmpty("error", &Reply::error));
//   }
//
// ToJSON(record) writes the members in that order, leaving out an OmitEmpty member whose
// value is empty (see SetOmitEmpty) and an unset optional; Decode reads them.

template <class R, class T>
struct KeyOf {
  std::string_view name;
  T R::*member;
  bool omit_empty;
};
template <class R, class T>
constexpr KeyOf<R, T> Key(std::string_view name, T R::*member) {
  return {name, member, false};
}
template <class R, class T>
constexpr KeyOf<R, T> OmitEmpty(std::string_view name, T R::*member) {
  return {name, member, true};
}

template <class R>
concept Record = requires(const R* r) { MembersOf(r); };

template <Record R>
Value ToJSON(const R& record);

// ---- Decoding into typed fields --------------------------------------------------------
//
// Decode(value, out) fills out from value: null changes nothing, a value of the wrong kind
// is an error and leaves out unchanged. Records take part by a member table (above) or by
// providing, next to their type,
//
//   brimlet::Error FromJSON(const json::Value& v, Record& r);

// Describes what the value is for error texts: "string", "number", "object", ...
std::string_view KindName(const Value& v);
Error TypeError(const Value& v, std::string_view want);

Error Decode(const Value& v, std::string& out);
Error Decode(const Value& v, bool& out);
Error Decode(const Value& v, double& out);
Error Decode(const Value& v, float& out);
Error Decode(const Value& v, Value& out);
Error DecodeSigned(const Value& v, std::int64_t min, std::int64_t max, std::int64_t& out);
Error DecodeUnsigned(const Value& v, std::uint64_t max, std::uint64_t& out);

template <std::integral T>
  requires(!std::same_as<T, bool>)
Error Decode(const Value& v, T& out) {
  if constexpr (std::is_signed_v<T>) {
    std::int64_t n = out;
    Error err = DecodeSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), n);
    if (err.ok()) out = static_cast<T>(n);
    return err;
  } else {
    std::uint64_t n = out;
    Error err = DecodeUnsigned(v, std::numeric_limits<T>::max(), n);
    if (err.ok()) out = static_cast<T>(n);
    return err;
  }
}

template <class T>
Error Decode(const Value& v, T& out)
  requires requires { FromJSON(v, out); }
{
  return FromJSON(v, out);
}

template <Record R>
Error Decode(const Value& v, R& out);
// A list is replaced by the array's elements; null empties it.
template <class T>
Error Decode(const Value& v, std::vector<T>& out);
// Object members are merged into the map; null empties it.
template <class T>
Error Decode(const Value& v, std::map<std::string, T, std::less<>>& out);
template <class T>
Error Decode(const Value& v, std::map<std::string, T>& out);
// null resets it; anything else is decoded into a value.
template <class T>
Error Decode(const Value& v, std::optional<T>& out);

// Reads the members of one object into fields, matching names without regard to case
// (the last matching member wins) and ignoring the rest. A value that is neither an
// object nor null is an error. After a field's error the others are still read; Done
// gives the first error.
class Members {
 public:
  explicit Members(const Value& v);

  template <class T>
  Members& Get(std::string_view name, T& field) {
    if (obj_ == nullptr) return *this;
    for (const Member& m : *obj_) {
      if (!NameMatches(m.first, name)) continue;
      Error err = Decode(m.second, field);
      if (!err.ok() && err_.ok()) err_ = Error::Wrap(FieldContext(name), std::move(err));
    }
    return *this;
  }

  Error Done() const { return err_; }

 private:
  static bool NameMatches(std::string_view member, std::string_view field);
  static std::string FieldContext(std::string_view name);
  const Object* obj_ = nullptr;
  Error err_;
};

// ---- template definitions ----

template <Record R>
Error Decode(const Value& v, R& out) {
  Members members(v);
  std::apply([&](const auto&... key) { (members.Get(key.name, out.*key.member), ...); }, MembersOf(&out));
  return members.Done();
}

template <class T>
Value Encode(const T& item) {
  if constexpr (requires { ToJSON(item); }) {
    return ToJSON(item);
  } else if constexpr (requires { item.begin(); item.end(); } && !std::is_convertible_v<T, std::string_view>) {
    Value out;
    if constexpr (requires { item.begin()->second; }) {
      out = Value::MakeObject();
      for (const auto& [name, value] : item) out.Set(name, Encode(value));
    } else {
      out = Value::MakeArray();
      for (const auto& element : item) out.Push(Encode(element));
    }
    return out;
  } else {
    return Value(item);
  }
}

template <Record R>
Value ToJSON(const R& record) {
  Value out = Value::MakeObject();
  auto put = [&](const auto& key) {
    const auto& value = record.*key.member;
    if constexpr (requires { value.has_value(); }) {
      if (value) out.Set(std::string(key.name), Encode(*value));
    } else if (key.omit_empty) {
      out.SetOmitEmpty(std::string(key.name), Encode(value));
    } else {
      out.Set(std::string(key.name), Encode(value));
    }
  };
  std::apply([&](const auto&... key) { (put(key), ...); }, MembersOf(&record));
  return out;
}

template <class T>
Error Decode(const Value& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return TypeError(v, "list");
  std::vector<T> items(v.as_array().size());
  Error first;
  for (std::size_t i = 0; i < items.size(); ++i) {
    Error err = Decode(v.as_array()[i], items[i]);
    if (!err.ok() && first.ok()) first = std::move(err);
  }
  out = std::move(items);
  return first;
}

template <class M>
Error DecodeMap(const Value& v, M& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return TypeError(v, "map");
  Error first;
  for (const Member& m : v.as_object()) {
    typename M::mapped_type item{};
    Error err = Decode(m.second, item);
    if (!err.ok()) {
      if (first.ok()) first = std::move(err);
      continue;
    }
    out.insert_or_assign(m.first, std::move(item));
  }
  return first;
}

template <class T>
Error Decode(const Value& v, std::map<std::string, T, std::less<>>& out) {
  return DecodeMap(v, out);
}
template <class T>
Error Decode(const Value& v, std::map<std::string, T>& out) {
  return DecodeMap(v, out);
}

template <class T>
Error Decode(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T item = out.value_or(T{});
  Error err = Decode(v, item);
  if (err.ok()) out = std::move(item);
  return err;
}

}  // namespace brimlet::json
