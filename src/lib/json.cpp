/*
 * Implements the JSON value type's member helpers, writing, parsing and typed decoding. Writing
 * walks a Value recursively and appends to one string, laying it out compact or indented. Parsing
 * feeds nlohmann's SAX events into a Builder, which keeps a stack of open containers and attaches
 * each finished value to its parent, or makes it the root. Decoding converts one Value into a
 * typed field and checks its kind and numeric range. One depth limit caps nesting on both the
 * reading and the writing side.
 */
#include "lib/json.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace brimlet::json {

namespace {

// Deeper documents are refused, as the reference decoder does; it also bounds recursion.
constexpr std::size_t kMaxDepth = 10000;

}  // namespace

// ---- Value ----

Value& Value::Set(std::string name, Value v) {
  // The mutable as_object() first turns a value of another kind into an empty object. The linear
  // scan replaces a same-named member where it stands: Set("a",3) on {"a":1,"b":2} gives
  // {"a":3,"b":2}.
  auto& obj = as_object();
  for (auto& m : obj) {
    if (m.first == name) {
      m.second = std::move(v);
      return *this;
    }
  }
  obj.emplace_back(std::move(name), std::move(v));
  return *this;
}

Value& Value::SetOmitEmpty(std::string name, Value v) {
  // as_object() is still called so the value becomes an object even when nothing is added, as Set
  // would make it.
  if (v.IsEmpty()) {
    as_object();
    return *this;
  }
  return Set(std::move(name), std::move(v));
}

Value& Value::Push(Value v) {
  as_array().push_back(std::move(v));
  return *this;
}

const Value* Value::Find(std::string_view name) const {
  if (!is_object()) return nullptr;
  for (const auto& m : as_object()) {
    if (m.first == name) return &m.second;
  }
  return nullptr;
}

const Value* Value::FindFold(std::string_view name) const {
  if (!is_object()) return nullptr;
  const Value* found = nullptr;
  // The loop does not stop at the first match, so the last member whose name folds equal is
  // returned.
  for (const auto& m : as_object()) {
    if (text::EqualFold(m.first, name)) found = &m.second;
  }
  return found;
}

bool Value::IsEmpty() const {
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return !as_bool();
    case Kind::Int: return as_int() == 0;
    case Kind::Uint: return as_uint() == 0;
    // -0.0 == 0 holds, so negative zero also counts as empty.
    case Kind::Double: return as_double() == 0;
    case Kind::String: return as_string().empty();
    case Kind::Array: return as_array().empty();
    case Kind::Object: return as_object().empty();
  }
  return false;
}

// ---- writing ----

namespace {

// Shortest text that reads back as the same number; exponent form outside [1e-6, 1e21).
void AppendDouble(std::string& out, double d) {
  // to_chars with no precision gives the shortest text that parses back to the same double: 0.5
  // gives "0.5", 1e20 gives "100000000000000000000".
  char buf[64];
  double a = std::fabs(d);
  // The a != 0 test keeps zero in fixed form, as "0".
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // e-07 -> e-7
    std::size_t n = s.size();
    // Strips only a single leading zero after "e-", so "1e-07" becomes "1e-7" while "1e-100" and
    // "1e+21" are left as they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
}

class Writer {
 public:
  explicit Writer(const WriteOptions& o) : o_(o) {}

  Error Write(const Value& v, std::size_t depth) {
    // The root is written at depth 0 and every element or member at its parent's depth plus one.
    if (depth > kMaxDepth) return Error::New("json: nesting too deep");
    switch (v.kind()) {
      case Kind::Null: out_ += "null"; break;
      case Kind::Bool: out_ += v.as_bool() ? "true" : "false"; break;
      case Kind::Int: out_ += std::to_string(v.as_int()); break;
      case Kind::Uint: out_ += std::to_string(v.as_uint()); break;
      case Kind::Double:
        // JSON has no literal for NaN or the infinities, so the error names which of the three it
        // met.
        if (!std::isfinite(v.as_double())) {
          return Errorf("json: unsupported value: {}", std::isnan(v.as_double()) ? "NaN" : (v.as_double() > 0 ? "+Inf" : "-Inf"));
        }
        AppendDouble(out_, v.as_double());
        break;
      case Kind::String: text::AppendJSONQuoted(out_, v.as_string(), o_.escape_html); break;
      case Kind::Array: {
        const auto& a = v.as_array();
        // Empty containers are written before any Newline call, so indented output keeps "[]" and
        // "{}" on one line.
        if (a.empty()) {
          out_ += "[]";
          break;
        }
        out_.push_back('[');
        for (std::size_t i = 0; i < a.size(); ++i) {
          if (i > 0) out_.push_back(',');
          // Each element starts a new line one level deeper, and the closer returns to the
          // container's level. With indent "  ", [1,2] becomes "[\n  1,\n  2\n]".
          Newline(depth + 1);
          if (Error err = Write(a[i], depth + 1); !err.ok()) return err;
        }
        Newline(depth);
        out_.push_back(']');
        break;
      }
      case Kind::Object: {
        const auto& obj = v.as_object();
        if (obj.empty()) {
          out_ += "{}";
          break;
        }
        out_.push_back('{');
        for (std::size_t i = 0; i < obj.size(); ++i) {
          if (i > 0) out_.push_back(',');
          Newline(depth + 1);
          text::AppendJSONQuoted(out_, obj[i].first, o_.escape_html);
          out_ += indented() ? ": " : ":";
          if (Error err = Write(obj[i].second, depth + 1); !err.ok()) return err;
        }
        Newline(depth);
        out_.push_back('}');
        break;
      }
    }
    return {};
  }

  // Moves the buffer out, so a second Take gives an unspecified string.
  std::string Take() { return std::move(out_); }

 private:
  bool indented() const { return o_.layout == Layout::Indented; }
  void Newline(std::size_t depth) {
    if (!indented()) return;
    out_.push_back('\n');
    for (std::size_t i = 0; i < depth; ++i) out_ += o_.indent;
  }

  // A reference: the options passed to Write must outlive the Writer, which they do inside Write.
  const WriteOptions& o_;
  std::string out_;
};

}  // namespace

Result<std::string> Write(const Value& v, const WriteOptions& options) {
  // Any std::exception thrown while writing is returned as an error instead of leaving the
  // function.
  try {
    Writer w(options);
    if (Error err = w.Write(v, 0); !err.ok()) return Fail(std::move(err));
    return w.Take();
  } catch (const std::exception& e) {
    return Fail(Errorf("json: {}", e.what()));
  }
}

std::string Quote(std::string_view s, bool escape_html) {
  std::string out;
  text::AppendJSONQuoted(out, s, escape_html);
  return out;
}

// ---- reading ----

namespace {

// Builds our value from the parser's events; nlohmann's types stay in this file.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  using json_t = nlohmann::json;

  bool null() override { return Put(Value()); }
  bool boolean(bool b) override { return Put(Value(b)); }
  // nlohmann reports negative integers here and non-negative ones through number_unsigned.
  bool number_integer(json_t::number_integer_t n) override { return Put(Value(static_cast<std::int64_t>(n))); }
  // Integers that fit a signed 64-bit value are kept signed; larger ones unsigned.
  bool number_unsigned(json_t::number_unsigned_t n) override {
    // 5 becomes a signed Int, equal to Value(5). 9223372036854775808 exceeds INT64_MAX and stays
    // Uint.
    if (n <= static_cast<json_t::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return Put(Value(static_cast<std::int64_t>(n)));
    }
    return Put(Value(static_cast<std::uint64_t>(n)));
  }
  bool number_float(json_t::number_float_t d, const json_t::string_t&) override { return Put(Value(d)); }
  bool string(json_t::string_t& s) override { return Put(Value(std::move(s))); }
  bool binary(json_t::binary_t&) override { return Fails("json: binary values are not supported"); }

  bool start_object(std::size_t) override { return Open(Value(Object{})); }
  bool key(json_t::string_t& k) override {
    // The parser calls key only inside an object, so a frame is on the stack. Put moves the name
    // out when the member's value arrives.
    stack_.back().pending_key = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Value(json::Array{})); }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    if (auto p = what.find(": "); p != std::string_view::npos) what.remove_prefix(p + 2);
    // The offset is one less than the parser's position, clamped so a position of 0 cannot wrap.
    // Returning false stops the parse.
    err_ = Errorf("invalid JSON at offset {}: {}", position > 0 ? position - 1 : 0, what);
    return false;
  }

  Result<Value> Finish() {
    // After Fails or parse_error, err_ is set and any partly built root_ is discarded.
    if (!err_.ok()) return Fail(err_);
    return std::move(root_);
  }

 private:
  // An open container and, for objects, the name its next member gets.
  struct Frame {
    Value value;
    std::string pending_key;
  };

  bool Fails(std::string text) {
    err_ = Error::New(std::move(text));
    return false;
  }

  bool Put(Value v) {
    // An empty stack means the value is the whole document, which can also be a lone scalar.
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) top.value.as_array().push_back(std::move(v));
    else top.value.as_object().emplace_back(std::move(top.pending_key), std::move(v));
    return true;
  }

  bool Open(Value v) {
    // Depth is counted in open frames, so at most kMaxDepth containers nest. This bounds the stack
    // here and the recursion when the result is written out.
    if (stack_.size() >= kMaxDepth) return Fails("json: exceeded max depth");
    stack_.push_back(Frame{std::move(v), {}});
    return true;
  }

  bool Close() {
    // The container is moved out before its frame is popped, then attached to its parent, or to
    // root_ when it was outermost.
    Value done = std::move(stack_.back().value);
    stack_.pop_back();
    return Put(std::move(done));
  }

  std::vector<Frame> stack_;
  Value root_;
  Error err_;
};

}  // namespace

Result<Value> Parse(std::string_view text) {
  // Blank input is refused before parsing so its message matches the header's.
  if (text::TrimSpace(text).empty()) return Fail("unexpected end of JSON input");
  try {
    Builder b;
    // Invalid UTF-8 inside strings reads as U+FFFD rather than failing the document.
    std::string input = text::ValidUTF8(text) ? std::string(text) : text::ToValidUTF8(text);
    // strict=true makes any text after the first document an error. The return value is ignored
    // because failures reach the Builder through parse_error or Fails.
    nlohmann::json::sax_parse(input, &b, nlohmann::json::input_format_t::json, true);
    return b.Finish();
  } catch (const std::exception& e) {
    return Fail(Errorf("invalid JSON: {}", e.what()));
  }
}

// ---- decoding ----

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    // All three numeric kinds read as "number" in error texts.
    case Kind::Int:
    case Kind::Uint:
    case Kind::Double: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

Error TypeError(const Value& v, std::string_view want) {
  return Errorf("cannot unmarshal {} into a value of type {}", KindName(v), want);
}

Error Decode(const Value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, "string");
  out = v.as_string();
  return {};
}

Error Decode(const Value& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return TypeError(v, "bool");
  out = v.as_bool();
  return {};
}

Error Decode(const Value& v, double& out) {
  switch (v.kind()) {
    case Kind::Null: return {};
    // Integers convert to double, so an integer beyond 2^53 may be rounded.
    case Kind::Int: out = static_cast<double>(v.as_int()); return {};
    case Kind::Uint: out = static_cast<double>(v.as_uint()); return {};
    case Kind::Double: out = v.as_double(); return {};
    default: return TypeError(v, "float64");
  }
}

Error Decode(const Value& v, float& out) {
  // out seeds d, so a null value leaves d untouched and out is reassigned its own value.
  double d = out;
  if (Error err = Decode(v, d); !err.ok()) return TypeError(v, "float32");
  // A finite value beyond float's range is refused instead of cast: 1e39 fails, 1e30 fits.
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
    return Errorf("cannot unmarshal number {} into a value of type float32", d);
  }
  out = static_cast<float>(d);
  return {};
}

Error Decode(const Value& v, Value& out) {
  if (v.is_null()) return {};
  out = v;
  return {};
}

namespace {
std::string NumberText(const Value& v) {
  switch (v.kind()) {
    case Kind::Int: return std::to_string(v.as_int());
    case Kind::Uint: return std::to_string(v.as_uint());
    default: {
      std::string s;
      // Non-finite doubles are shown only as "number".
      if (std::isfinite(v.as_double())) AppendDouble(s, v.as_double());
      else s = "number";
      return s;
    }
  }
}
}  // namespace

Error DecodeSigned(const Value& v, std::int64_t min, std::int64_t max, std::int64_t& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return TypeError(v, "integer");
  bool fits = false;
  // A Double leaves fits false, so even 3.0 is refused as an integer. An Int is checked against
  // both bounds: 300 into an int8_t range (-128 to 127) fails.
  if (v.kind() == Kind::Int) fits = v.as_int() >= min && v.as_int() <= max;
  else if (v.kind() == Kind::Uint) fits = v.as_uint() <= static_cast<std::uint64_t>(max);
  if (!fits) return Errorf("cannot unmarshal number {} into a value of type integer", NumberText(v));
  // fits makes a Uint at most max, so the cast keeps its value.
  out = v.kind() == Kind::Int ? v.as_int() : static_cast<std::int64_t>(v.as_uint());
  return {};
}

Error DecodeUnsigned(const Value& v, std::uint64_t max, std::uint64_t& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return TypeError(v, "unsigned integer");
  bool fits = false;
  // A negative Int is refused before the cast, so -1 never turns into 2^64-1.
  if (v.kind() == Kind::Int) fits = v.as_int() >= 0 && static_cast<std::uint64_t>(v.as_int()) <= max;
  else if (v.kind() == Kind::Uint) fits = v.as_uint() <= max;
  if (!fits) return Errorf("cannot unmarshal number {} into a value of type unsigned integer", NumberText(v));
  out = v.kind() == Kind::Int ? static_cast<std::uint64_t>(v.as_int()) : v.as_uint();
  return {};
}

Members::Members(const Value& v) {
  // A null value leaves obj_ null and err_ unset, so every Get does nothing and Done reports no
  // error.
  if (v.is_object()) obj_ = &v.as_object();
  else if (!v.is_null()) err_ = TypeError(v, "object");
}

bool Members::NameMatches(std::string_view member, std::string_view field) {
  // The exact comparison settles the common case before the case-folding one.
  return member == field || text::EqualFold(member, field);
}

// Used to wrap the first field error, for example "field id".
std::string Members::FieldContext(std::string_view name) { return fmt::format("field {}", name); }

}  // namespace brimlet::json
