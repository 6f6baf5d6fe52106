// The JSON reader: a document that reads writes out (compact and indented) to text
// that reads back to the same value; decoding into typed fields never fails hard.

#include <map>
#include <optional>
#include <vector>

#include "fuzz.hpp"
#include "platform/json.hpp"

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

}  // namespace fuzz_json

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = json::Parse(fuzz::Text(data, size));
  if (!v) return 0;
  for (auto layout : {json::Layout::Compact, json::Layout::Indented}) {
    auto text = json::Write(*v, {.layout = layout, .indent = "  "});
    if (!text) continue;  // a number JSON cannot hold, or nesting too deep
    auto back = json::Parse(*text);
    FUZZ_CHECK(back && *back == *v);
  }
  fuzz_json::Reply reply;
  (void)json::Decode(*v, reply);
  std::vector<fuzz_json::Reply> replies;
  (void)json::Decode(*v, replies);
  return 0;
}
