// The JSON reader: a document that reads writes out (compact and indented) to text
// that reads back to the same value; decoding into typed fields never fails hard.

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "fuzz.hpp"
#include "lib/json.hpp"

using namespace brimlet;

namespace fuzz_json {

struct Reply {
  std::string name;
  std::int32_t code = 0;
  std::uint8_t small = 0;
  bool ok = false;
  double ratio = 0;
  std::vector<std::string> tags;
  std::map<std::string, std::int64_t> counts;
  std::optional<std::string> note;
};

Error FromJSON(const json::Value& v, Reply& r) {
  return json::Members(v)
      .Get("name", r.name)
      .Get("code", r.code)
      .Get("small", r.small)
      .Get("ok", r.ok)
      .Get("ratio", r.ratio)
      .Get("tags", r.tags)
      .Get("counts", r.counts)
      .Get("note", r.note)
      .Done();
}

// Equal, with numbers compared by value: text does not keep a number's integer or
// floating kind ("1.0" writes as "1").
bool Same(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.kind() == json::Kind::Double || b.kind() == json::Kind::Double) {
      auto d = [](const json::Value& v) {
        return v.kind() == json::Kind::Int ? static_cast<double>(v.as_int())
               : v.kind() == json::Kind::Uint ? static_cast<double>(v.as_uint()) : v.as_double();
      };
      return d(a) == d(b);
    }
    return a == b;
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.as_array(), &y = b.as_array();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), Same);
  }
  if (a.is_object()) {
    const auto &x = a.as_object(), &y = b.as_object();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](const auto& m, const auto& n) {
             return m.first == n.first && Same(m.second, n.second);
           });
  }
  return a == b;
}

}  // namespace fuzz_json

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = json::Parse(fuzz::Text(data, size));
  if (!v) return 0;
  for (auto layout : {json::Layout::Compact, json::Layout::Indented}) {
    auto text = json::Write(*v, {.layout = layout, .indent = "  "});
    if (!text) continue;  // a number JSON cannot hold, or nesting too deep
    auto back = json::Parse(*text);
    FUZZ_CHECK(back && fuzz_json::Same(*back, *v));
  }
  fuzz_json::Reply reply;
  (void)json::Decode(*v, reply);
  std::vector<fuzz_json::Reply> replies;
  (void)json::Decode(*v, replies);
  return 0;
}
