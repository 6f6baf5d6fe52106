#include "lib/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brimlet::json {
namespace {

std::string W(const Value& v, Layout layout = Layout::Compact, std::string indent = "") {
  auto r = Write(v, {.layout = layout, .indent = std::move(indent)});
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : std::string();
}

TEST(JsonWriteTest, Scalars) {
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value(), "null"},
      {true, "true"},
      {false, "false"},
      {0, "0"},
      {-5, "-5"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {1.5, "1.5"},
      {100.0, "100"},
      {-0.25, "-0.25"},
      {0.1, "0.1"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {Value::MakeObject(), "{}"},
      {Value::MakeArray(), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(W(c.v), c.want);
}

TEST(JsonWriteTest, StringEscaping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash /", R"("back\\slash /")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\x01\x08\x0c\x1f", R"("\u0001\u0008\u000c\u001f")"},
      {std::string("nul\0", 4), R"("nul\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"cut\xc3", R"("cut\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not valid UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(W(Value(c.in)), c.want) << c.in;
    EXPECT_EQ(Quote(c.in), c.want);
  }
  // Member names follow the same rules.
  EXPECT_EQ(W(Value::MakeObject().Set("<k>", 1)), R"({"\u003ck\u003e":1})");
  // Log lines keep <, > and & as they are.
  auto log = Write(Value("<&>"), {.escape_html = false});
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, R"("<&>")");
}

TEST(JsonWriteTest, Layouts) {
  Value v = Value::MakeObject()
                .Set("a", 1)
                .Set("b", Array{1, "two"})
                .Set("c", Value::MakeObject())
                .Set("d", Value::MakeArray())
                .Set("e", Value::MakeObject().Set("x", nullptr));
  EXPECT_EQ(W(v), R"({"a":1,"b":[1,"two"],"c":{},"d":[],"e":{"x":null}})");
  EXPECT_EQ(W(v, Layout::Indented), "{\n\"a\": 1,\n\"b\": [\n1,\n\"two\"\n],\n\"c\": {},\n\"d\": [],\n\"e\": {\n\"x\": null\n}\n}");
  EXPECT_EQ(W(v, Layout::Indented, "  "),
            "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    \"two\"\n  ],\n  \"c\": {},\n  \"d\": [],\n  \"e\": {\n    \"x\": null\n  }\n}");
  EXPECT_EQ(W(Value::MakeObject(), Layout::Indented), "{}");
  EXPECT_EQ(W(Value(Array{}), Layout::Indented), "[]");
  EXPECT_EQ(W(Value("s"), Layout::Indented), "\"s\"");
}

TEST(JsonWriteTest, BuildingKeepsDeclarationOrderAndOmitsEmpty) {
  Value v;
  v.Set("zeta", 1).Set("alpha", 2).Set("zeta", 3);
  v.SetOmitEmpty("s", "").SetOmitEmpty("n", 0).SetOmitEmpty("b", false).SetOmitEmpty("l", Array{});
  v.SetOmitEmpty("kept", "x").SetOmitEmpty("t", true);
  EXPECT_EQ(W(v), R"({"zeta":3,"alpha":2,"kept":"x","t":true})");
  Value a;
  a.Push(1).Push(Value());
  EXPECT_EQ(W(a), "[1,null]");
  EXPECT_EQ(W(Value().SetOmitEmpty("x", "")), "{}");
}

TEST(JsonWriteTest, NumbersJsonCannotHoldAreErrors) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    auto r = Write(Value::MakeObject().Set("x", d));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("json: unsupported value: "));
  }
}

TEST(JsonParseTest, Values) {
  auto v = Parse(R"( {"b": 1, "a": [true, null, -2, 18446744073709551615, 1.5, 1e2, "x\u00e9\ud83d\ude00"], "c": {}} )");
  ASSERT_TRUE(v) << v.error().text();
  const auto& obj = v->as_object();
  ASSERT_EQ(obj.size(), 3u);
  EXPECT_EQ(obj[0].first, "b");  // document order
  EXPECT_EQ(obj[1].first, "a");
  EXPECT_EQ(obj[0].second.as_int(), 1);
  const auto& a = obj[1].second.as_array();
  EXPECT_TRUE(a[0].as_bool());
  EXPECT_TRUE(a[1].is_null());
  EXPECT_EQ(a[2].as_int(), -2);
  EXPECT_EQ(a[3].as_uint(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(a[4].as_double(), 1.5);
  EXPECT_EQ(a[5].kind(), Kind::Double);
  EXPECT_EQ(a[6].as_string(), "x\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_TRUE(obj[2].second.is_object());
}

TEST(JsonParseTest, RoundTrip) {
  Value v = Value::MakeObject().Set("m", "<x>\n").Set("n", -3).Set("f", 0.5).Set("l", Array{Value(), true});
  auto text = Write(v, {.layout = Layout::Indented});
  ASSERT_TRUE(text);
  auto back = Parse(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
}

TEST(JsonParseTest, Errors) {
  for (std::string_view empty : {"", "  \n\t"}) {
    auto r = Parse(empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unexpected end of JSON input");
  }
  for (std::string_view bad : {"oops", "{", "{\"a\":}", "[1,]", "{} x", "'s'", "{\"a\" 1}", "\"\x01\""}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with("invalid JSON")) << r.error().text();
  }
}

TEST(JsonParseTest, InvalidUtf8ReadsAsReplacement) {
  auto r = Parse("{\"s\":\"a\xff\"}");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Find("s")->as_string(), "a\xef\xbf\xbd");
}

TEST(JsonParseTest, DepthLimit) {
  std::string ok(500, '['), too_deep(10001, '[');
  ok += std::string(500, ']');
  too_deep += std::string(10001, ']');
  EXPECT_TRUE(Parse(ok));
  auto r = Parse(too_deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "json: exceeded max depth");
}

struct Inner {
  std::string name;
};
Error FromJSON(const Value& v, Inner& r) { return Members(v).Get("name", r.name).Done(); }

struct Reply {
  bool ok = false;
  std::string error = "unset";
  std::int64_t code = 7;
  std::uint8_t small = 1;
  double ratio = 0;
  std::vector<int> ids{9};
  std::map<std::string, std::string> extra;
  std::optional<std::string> maybe;
  Inner inner;
  std::vector<Inner> list;
  Value raw;
};
Error FromJSON(const Value& v, Reply& r) {
  return Members(v)
      .Get("ok", r.ok)
      .Get("error", r.error)
      .Get("code", r.code)
      .Get("small", r.small)
      .Get("ratio", r.ratio)
      .Get("ids", r.ids)
      .Get("extra", r.extra)
      .Get("maybe", r.maybe)
      .Get("inner", r.inner)
      .Get("list", r.list)
      .Get("raw", r.raw)
      .Done();
}

Error DecodeText(std::string_view text, Reply& r) {
  auto v = Parse(text);
  if (!v) return v.error();
  return Decode(*v, r);
}

TEST(JsonDecodeTest, NamesMatchWithoutRegardToCase) {
  Reply r;
  ASSERT_TRUE(DecodeText(R"({"OK": true, "Error": "e", "CODE": -4, "Small": 200, "ratio": 2, "IDS": [1, 2],
      "extra": {"k": "v"}, "maybe": "m", "Inner": {"NAME": "n"}, "list": [{"name": "a"}, {}],
      "raw": {"x": [1]}, "unknown": {"deep": [1, 2, 3]}})",
                          r).ok());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.error, "e");
  EXPECT_EQ(r.code, -4);
  EXPECT_EQ(r.small, 200);
  EXPECT_EQ(r.ratio, 2.0);
  EXPECT_EQ(r.ids, (std::vector<int>{1, 2}));
  EXPECT_EQ(r.extra.at("k"), "v");
  EXPECT_EQ(r.maybe, "m");
  EXPECT_EQ(r.inner.name, "n");
  ASSERT_EQ(r.list.size(), 2u);
  EXPECT_EQ(r.list[0].name, "a");
  EXPECT_EQ(r.raw, Value::MakeObject().Set("x", Array{1}));
}

TEST(JsonDecodeTest, LastMatchingMemberWins) {
  Reply r;
  ASSERT_TRUE(DecodeText(R"({"ok": false, "Ok": true, "error": "a", "ERROR": null})", r).ok());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.error, "a");  // null changes nothing
}

TEST(JsonDecodeTest, NullAndEmptyObjectChangeNothing) {
  for (std::string_view doc : {"null", "{}", R"({"error": null, "code": null, "inner": null})"}) {
    Reply r;
    ASSERT_TRUE(DecodeText(doc, r).ok()) << doc;
    EXPECT_EQ(r.error, "unset");
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.ids, std::vector<int>{9});
  }
}

TEST(JsonDecodeTest, WrongTypesAreErrors) {
  struct Case {
    std::string doc, want;
  } cases[] = {
      {R"({"ok": "yes"})", "field ok: cannot unmarshal string into a value of type bool"},
      {R"({"error": 5})", "field error: cannot unmarshal number into a value of type string"},
      {R"({"code": 1.5})", "field code: cannot unmarshal number 1.5 into a value of type integer"},
      {R"({"code": 1e2})", "field code: cannot unmarshal number 100 into a value of type integer"},
      {R"({"code": 9223372036854775808})", "field code: cannot unmarshal number 9223372036854775808 into a value of type integer"},
      {R"({"small": 256})", "field small: cannot unmarshal number 256 into a value of type unsigned integer"},
      {R"({"small": -1})", "field small: cannot unmarshal number -1 into a value of type unsigned integer"},
      {R"({"ids": {}})", "field ids: cannot unmarshal object into a value of type list"},
      {R"({"inner": []})", "field inner: cannot unmarshal array into a value of type object"},
      {R"([1])", "cannot unmarshal array into a value of type object"},
      {R"("text")", "cannot unmarshal string into a value of type object"},
  };
  for (const auto& c : cases) {
    Reply r;
    Error err = DecodeText(c.doc, r);
    EXPECT_EQ(err.text(), c.want) << c.doc;
    EXPECT_EQ(r.code, 7) << c.doc;
  }
  // The other members are still read; the first error is reported.
  Reply r;
  Error err = DecodeText(R"({"ok": 1, "error": "kept", "code": "x"})", r);
  EXPECT_EQ(err.text(), "field ok: cannot unmarshal number into a value of type bool");
  EXPECT_EQ(r.error, "kept");
}

TEST(JsonValueTest, AccessorsOfAnotherKindNeverThrow) {
  const Value s("text");
  EXPECT_EQ(s.as_int(), 0);
  EXPECT_FALSE(s.as_bool());
  EXPECT_TRUE(s.as_array().empty());
  EXPECT_TRUE(Value(5).as_string().empty());
  EXPECT_EQ(Value(5).Find("x"), nullptr);
  Value v("text");
  v.Set("a", 1);
  EXPECT_EQ(W(v), R"({"a":1})");
  v.Push(2);
  EXPECT_EQ(W(v), "[2]");
}

TEST(JsonDecodeTest, FindFold) {
  auto v = Parse(R"({"Name": 1, "NAME": 2, "other": 3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("name"), nullptr);
  EXPECT_EQ(v->FindFold("name")->as_int(), 2);
  EXPECT_EQ(v->Find("Name")->as_int(), 1);
}

}  // namespace
}  // namespace brimlet::json
