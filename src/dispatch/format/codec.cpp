/*
 * Converts configuration field values to and from text: the enum formatter, truth values, integers
 * in several bases, and the runtime side of per-record metadata. Every integer parse goes through
 * ParseUnsigned; ParseInt strips the sign first and checks the signed range afterwards.
 * MakeFieldInfo turns a field's attributes into a FieldInfo, and FinishMeta then builds the sorted
 * key table that FindKey binary-searches. SetField and GetFieldString dispatch through each
 * field's TypeInfo set and print hooks. An integer field with an enum formatter is parsed by name
 * before that.
 */
#include "dispatch/format/codec.hpp"

#include <limits>

#include "base/text.hpp"

namespace brimlet::format {

EnumFormatter::EnumFormatter(std::vector<std::string> names_, std::map<std::string, std::int64_t> aliases_)
    : names(std::move(names_)), aliases(aliases_.begin(), aliases_.end()) {
  // firstOffset is the index of the first non-empty name and stays 0 when all names are empty. For
  // names "", "", "Low", "High" it is 2, so Names gives Low and High while Parse("low") still
  // returns 2.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!names[i].empty()) {
      firstOffset = static_cast<std::int64_t>(i);
      break;
    }
  }
  lowerNames.reserve(names.size());
  // Lower-cased copies are made once here, so Parse lowers only its input.
  for (const auto& n : names) lowerNames.push_back(text::ToLower(n));
}

std::vector<std::string> EnumFormatter::Names() const {
  return {names.begin() + firstOffset, names.end()};
}

std::int64_t EnumFormatter::Parse(std::string_view s) const {
  const std::string lower = text::ToLower(s);
  // Names win over aliases, and an empty input matches a leading empty placeholder at position 0.
  // Aliases are looked up with the original, un-lowered input.
  for (std::size_t i = 0; i < lowerNames.size(); ++i) {
    if (lowerNames[i] == lower) return static_cast<std::int64_t>(i);
  }
  if (auto it = aliases.find(s); it != aliases.end()) return it->second;
  return -1;
}

std::string EnumFormatter::Print(std::int64_t e) const {
  // Only the range is checked, so a placeholder position prints as an empty string.
  if (e >= 0 && e < static_cast<std::int64_t>(names.size())) return names[static_cast<std::size_t>(e)];
  return "Invalid";
}

EnumFormatter CreateEnumFormatter(std::vector<std::string> names, std::map<std::string, std::int64_t> aliases) {
  return EnumFormatter(std::move(names), std::move(aliases));
}

std::pair<bool, bool> ParseBool(std::string_view input, bool def) {
  // The input is lowered but not trimmed, so "YES" is accepted and " yes" is not.
  std::string s = text::ToLower(input);
  if (s == "1" || s == "y" || s == "yes" || s == "true") return {true, true};
  if (s == "0" || s == "n" || s == "no" || s == "false") return {false, true};
  return {def, false};
}

namespace {

// Sets bit 0x20: ASCII letters become lower case, and afterwards only letters can fall in
// 'a'..'z'. It is used only where the result is compared against lower-case letters.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Builds the message strconv.<fn>: parsing "<quoted text>": followed by "value out of range" or
// "invalid syntax".
Error NumError(std::string_view fn, std::string_view num, bool range) {
  return Error::New("strconv." + std::string(fn) + ": parsing " + text::Quote(num) + ": " +
                    (range ? "value out of range" : "invalid syntax"));
}

// Underscores only between digits or right after a base prefix.
bool UnderscoreOK(std::string_view s) {
  // saw records what came last: '^' is the start, '0' a digit or base prefix, '_' an underscore,
  // and '!' anything else. "0x_1F" passes because the prefix counts as a digit. "_12", "1__2" and
  // "12_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // Only 0b, 0o and 0x count as a prefix here; a lone leading 0 is an ordinary digit.
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    // Letters a to f are digits only after 0x; any other character marks saw as '!'.
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A non-digit right after an underscore is rejected.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

struct UintResult {
  std::uint64_t value = 0;
  // Range results carry maxVal as their value; Syntax results carry 0.
  enum { Ok, Syntax, Range } status = Ok;
};

// base 0: from the prefix; otherwise 2..36 with no prefix and no underscores.
UintResult ParseUnsigned(std::string_view s, int base, int bits) {
  // Empty text is a syntax error, including what is left after a sign or '#' is stripped.
  if (s.empty()) return {0, UintResult::Syntax};
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  // s0 keeps the whole text, prefix included, for the underscore check after the loop.
  if (base0) {
    base = 10;
    // 0b, 0o and 0x each need a character after them. Any other leading 0 means octal with that 0
    // dropped, so "0755" is 493. A bare "0" leaves no digits and parses as 0, and "0x" ends up
    // octal and fails on 'x'.
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  // The shift is avoided for 64 bits because shifting a 64-bit value by 64 is undefined. With bits
  // 8, maxVal is 255.
  const std::uint64_t maxVal = bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  // Once n reaches cutoff, n * base no longer fits in 64 bits. For base 10, cutoff is
  // 1844674407370955162.
  const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(base) + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    int d;
    // Underscores are skipped only when the base comes from the prefix, and the whole text is
    // validated afterwards. With an explicit base an underscore is a syntax error.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      // Letters give digit values 10 to 35, and the next check rejects any value not below the
      // base.
      d = Lower(c) - 'a' + 10;
    } else {
      return {0, UintResult::Syntax};
    }
    if (d >= base) return {0, UintResult::Syntax};
    if (n >= cutoff) return {maxVal, UintResult::Range};
    n *= static_cast<std::uint64_t>(base);
    std::uint64_t n1 = n + static_cast<std::uint64_t>(d);
    // n1 < n catches wraparound on the addition, and n1 > maxVal enforces the bit width: "256"
    // with bits 8 is out of range.
    if (n1 < n || n1 > maxVal) return {maxVal, UintResult::Range};
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return {0, UintResult::Syntax};
  return {n, UintResult::Ok};
}

std::string Digits(std::uint64_t v, std::int64_t base) {
  if (base < 2 || base > 36) base = 10;
  const auto b = static_cast<std::uint64_t>(base);
  // 64 bytes hold the 64 binary digits of the largest value. Digits are written from the right
  // end, and the do-while gives "0" for zero.
  char buf[64];
  std::size_t i = sizeof buf;
  do {
    buf[--i] = "0123456789abcdefghijklmnopqrstuvwxyz"[v % b];
    v /= b;
  } while (v != 0);
  return std::string(buf + i, sizeof buf - i);
}

}  // namespace

std::pair<std::string_view, int> detail::StripNumberPrefix(std::string_view input) {
  // A '#' forces base 16, so "#ff" parses as 255, but "#0xff" fails because 'x' is no hex digit.
  if (!input.empty() && input[0] == '#') return {input.substr(1), 16};
  return {input, 0};
}

Result<std::uint64_t> ParseUint(std::string_view input, int bits) {
  auto [num, base] = detail::StripNumberPrefix(input);
  UintResult r = ParseUnsigned(num, static_cast<int>(base), bits);
  // The error quotes the text after any '#', not the whole input.
  if (r.status != UintResult::Ok) return Fail(NumError("ParseUint", num, r.status == UintResult::Range));
  return r.value;
}

Result<std::uint64_t> ParseUintBase(std::string_view input, int base, int bits) {
  UintResult r = ParseUnsigned(input, base, bits);
  if (r.status != UintResult::Ok) return Fail(NumError("ParseUint", input, r.status == UintResult::Range));
  return r.value;
}

Result<std::int64_t> ParseInt(std::string_view input, int bits) {
  auto [num, base] = detail::StripNumberPrefix(input);
  std::string_view s = num;
  if (s.empty()) return Fail(NumError("ParseInt", num, false));
  bool neg = false;
  // The sign comes after '#', so "#-ff" gives -255, while "-#ff" is a syntax error.
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  // ParseUnsigned checks only the unsigned width (up to 255 for bits 8); the signed limit follows.
  UintResult r = ParseUnsigned(s, static_cast<int>(base), bits);
  if (r.status == UintResult::Syntax) return Fail(NumError("ParseInt", num, false));
  // cutoff is 2^(bits-1). For bits 8 it is 128, so 127 and -128 are accepted while 128 and -129
  // are out of range.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if (r.status == UintResult::Range || (!neg && r.value >= cutoff) || (neg && r.value > cutoff))
    return Fail(NumError("ParseInt", num, true));
  // Negating in unsigned arithmetic lets the most negative value, such as -2^63, come out without
  // signed overflow.
  return neg ? static_cast<std::int64_t>(0 - r.value) : static_cast<std::int64_t>(r.value);
}

std::string FormatInt(std::int64_t v, std::int64_t base) {
  if (v < 0) {
    std::string out(1, '-');
    // Negating in unsigned arithmetic also covers INT64_MIN, whose magnitude has no int64 form.
    out += Digits(0 - static_cast<std::uint64_t>(v), base);
    return out;
  }
  return Digits(static_cast<std::uint64_t>(v), base);
}

std::string FormatUint(std::uint64_t v, std::int64_t base) { return Digits(v, base); }

namespace detail {

Error ErrorText(std::string_view t) { return Error::New(std::string(t)); }
Error InvalidKind(Kind k) { return Error::New("invalid field kind " + std::string(kind::Name(k))); }
Error NotAProp() { return Error::New("struct field cannot be used as a prop"); }

// At least one piece is always returned: empty input gives one empty piece, and "a,,b," gives a,
// empty, b, empty.
std::vector<std::string_view> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string SeparatorText(char32_t sep) {
  std::string out;
  // Encodes the code point as UTF-8, so a multi-byte separator becomes several bytes.
  text::AppendUTF8(out, sep);
  return out;
}

std::string IndexText(std::size_t i) { return std::to_string(i); }

Printed PrintProp(Result<std::string> r) {
  // A property that cannot print shows as <ERR> with ErrorToken, which GetFieldString turns into
  // an error.
  if (!r) return {"<ERR>", ErrorToken};
  return {std::move(*r), PropToken};
}

namespace {
// Carries state through forEach's context pointer, since the callback lambda captures nothing.
struct ContainerPrint {
  std::string out;
  FieldInfo item;
  std::string sep;
  bool first = true;
  bool isMap = false;
};
}  // namespace

// Items print with the element type's print hook and a FieldInfo holding only that type and the
// base, where a base of 0 becomes 10. Map entries print as key:value. A list of "a" and "b" with
// separator ',' prints as "a,b".
Printed PrintContainer(const void* value, const FieldInfo& field) {
  ContainerPrint st;
  st.isMap = field.Type->kind == Kind::Map;
  st.item.Type = field.Type->elem;
  st.item.Base = field.Base == 0 ? 10 : field.Base;
  st.sep = SeparatorText(field.ItemSeparator);
  field.Type->forEach(value, &st, [](void* ctx, std::string_view key, const void* item) {
    auto& s = *static_cast<ContainerPrint*>(ctx);
    if (!s.first) s.out += s.sep;
    s.first = false;
    if (s.isMap) {
      s.out += key;
      s.out += ':';
    }
    s.out += s.item.Type->print(item, s.item).text;
  });
  return {std::move(st.out), UnknownToken};
}

const FieldInfo* RecordMeta::FindKey(std::string_view key) const {
  // keys is sorted, so lower_bound finds a match by binary search. The match is exact and
  // case-sensitive against lowered keys. For a key shared by two fields, the first entry is the
  // field whose name sorts first.
  auto it = std::lower_bound(keys.begin(), keys.end(), key, [](const std::string& a, std::string_view b) {
    return std::string_view(a) < b;
  });
  if (it == keys.end() || *it != key) return nullptr;
  return keyFields[static_cast<std::size_t>(it - keys.begin())];
}

FieldInfo MakeFieldInfo(const char* name, const TypeInfo* type, const Attrs& attrs, const types::EnumMap& enums) {
  FieldInfo fi;
  fi.Name = name;
  fi.Type = type;
  // A base attribute counts only if it is one to three decimal digits up to 255. "16" gives 16,
  // while "0x10" or "1000" leave 10.
  if (kind::IsNumeric(type->kind)) {
    fi.Base = 10;
    if (attrs.base) {
      // A decimal number from 0 to 255, else 10.
      std::string_view b(attrs.base);
      std::uint64_t v = 0;
      bool ok = !b.empty() && b.size() <= 3;
      for (char c : b) {
        if (c < '0' || c > '9') ok = false;
        else v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (ok && v <= 255) fi.Base = static_cast<std::int64_t>(v);
    }
  }
  if (attrs.desc) fi.Description = attrs.desc;
  if (attrs.tpl) fi.Template = attrs.tpl;
  // Either a default value or the optional flag clears Required.
  if (attrs.def) {
    fi.DefaultValue = attrs.def;
    fi.Required = false;
  }
  if (attrs.optional) fi.Required = false;
  if (attrs.title) fi.Title = true;
  if (attrs.url.present()) fi.URLParts = attrs.url.parts();
  if (attrs.key) {
    // Keys are lowered and split on commas without trimming, so "Token, T" yields "token" and "
    // t".
    const std::string lower = text::ToLower(attrs.key);
    for (std::string_view k : SplitAll(lower, ",")) fi.Keys.emplace_back(k);
  }
  // Only the first byte of the separator attribute is used.
  if (attrs.sep && attrs.sep[0] != '\0') fi.ItemSeparator = static_cast<unsigned char>(attrs.sep[0]);
  if (auto it = enums.find(fi.Name); it != enums.end()) fi.EnumFormatter = it->second;
  return fi;
}

bool IsHiddenName(std::string_view name) {
  if (name.empty()) return false;
  // Compares the first UTF-8 character with its upper-case form. "token" is hidden and "Token" is
  // visible, and a leading digit or '_' stays visible because upper-casing leaves it unchanged.
  const std::string first(name.substr(0, text::DecodeRune(name, 0).len));
  return text::ToUpper(first) != first;
}

void FinishMeta(RecordMeta& meta) {
  // keyFields point into fields, which no longer changes.
  std::vector<std::pair<std::string, const FieldInfo*>> entries;
  for (const auto& f : meta.fields) {
    // maxNameLength is the longest Name in bytes; it only ever grows from its current value.
    meta.maxNameLength = std::max<std::int64_t>(meta.maxNameLength, static_cast<std::int64_t>(f.Name.size()));
  }
  std::vector<const FieldInfo*> byName;
  for (const auto& f : meta.fields) byName.push_back(&f);
  // Fields are ordered by Name before their keys are collected. The stable sort by key then leaves
  // equal keys in name order, and empty keys are dropped.
  std::stable_sort(byName.begin(), byName.end(), [](auto* a, auto* b) { return a->Name < b->Name; });
  for (const FieldInfo* f : byName) {
    for (const auto& k : f->Keys) {
      std::string key = text::ToLower(k);
      if (key.empty()) continue;
      entries.emplace_back(std::move(key), f);
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [k, f] : entries) {
    meta.keys.push_back(std::move(k));
    meta.keyFields.push_back(f);
  }
}

Error SetField(void* record, std::string_view input, const FieldInfo& field) {
  void* value = field.Member->Get(record);
  const TypeInfo& type = *field.Type;
  // An integer field with an enum formatter parses by name: with names Low and High, "high" stores
  // 1. An unknown name returns an error listing Names and leaves the field unchanged. String
  // fields skip this path.
  if (type.kind != Kind::String && field.EnumFormatter != nullptr && type.storeInt != nullptr) {
    std::int64_t v = field.EnumFormatter->Parse(input);
    if (v == -1) return Error::New("not a one of " + text::Join(field.EnumFormatter->Names(), ", "));
    type.storeInt(value, v);
    return {};
  }
  return type.set(value, input, field);
}

Result<std::string> GetFieldString(const void* record, const FieldInfo& field) {
  Printed p = field.Type->print(field.Member->Get(record), field);
  // Only ErrorToken becomes an error; every other token returns its text.
  if (p.token == ErrorToken) return Fail("invalid field value");
  return std::move(p.text);
}

}  // namespace detail

}  // namespace brimlet::format
