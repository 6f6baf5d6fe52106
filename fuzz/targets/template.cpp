// The template engine: any body either parses or fails; a parsed one renders, and
// valid UTF-8 in (body and data) gives valid UTF-8 out.

#include "base/text.hpp"
#include "fuzz.hpp"
#include "lib/template.hpp"

using namespace brimlet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::Text(data, size);
  auto t = tmpl::Template::Parse(body);
  if (!t) return 0;
  const std::map<std::string, std::string> values = {{"title", "T\xc3\xa9"}, {"message", "m"}, {"", "empty"}};
  auto out = t->Execute(values);
  FUZZ_CHECK(out);
  if (text::ValidUTF8(body)) FUZZ_CHECK(text::ValidUTF8(*out));
  return 0;
}
