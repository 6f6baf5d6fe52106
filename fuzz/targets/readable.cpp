// Readable mail: any input either is not a message or gives a title, text and header
// fields that are valid UTF-8; HTML of any kind turns into valid UTF-8 text.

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
  FUZZ_CHECK(text::ValidUTF8(mail::HTMLToText(in)));
  return 0;
}
