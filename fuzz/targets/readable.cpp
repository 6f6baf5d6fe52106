// Readable mail: any input either is not a message or gives a title, text and header
// fields that are valid UTF-8; HTML of any kind converts, valid UTF-8 into valid UTF-8.

#include "base/text.hpp"
#include "fuzz.hpp"
#include "mail/readable.hpp"

using namespace brimlet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  if (auto r = mail::MakeReadable(in)) {
    for (const std::string* field : {&r->title, &r->text, &r->from, &r->to, &r->date})
      FUZZ_CHECK(text::ValidUTF8(*field));
  }
  // HTML parts reach the converter as valid UTF-8 already.
  const std::string html = mail::HTMLToText(in);
  if (text::ValidUTF8(in)) FUZZ_CHECK(text::ValidUTF8(html));
  return 0;
}
