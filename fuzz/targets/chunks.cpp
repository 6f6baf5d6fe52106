// Splitting a message into chunks for forwarding: the chunks join to the message,
// each but the last holds 3995 to 4000 bytes, and valid UTF-8 is never cut inside a character.

#include "base/text.hpp"
#include "fuzz.hpp"
#include "mail/delivery.hpp"

using namespace brimlet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::Text(data, size);
  // A run of padding in front moves the input across the 4000-byte boundaries.
  const std::size_t pad = (fuzz::TakeByte(in) | fuzz::TakeByte(in) << 8) % 8192;
  const std::string message = std::string(pad, 'a') + std::string(in);
  const bool valid = text::ValidUTF8(message);

  const auto chunks = mail::splitStringIntoChunks(message);
  std::string joined;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::size_t n = chunks[i].size();
    FUZZ_CHECK(n > 0 && n <= 4000);
    if (i + 1 < chunks.size()) FUZZ_CHECK(n >= 3995);
    if (valid) FUZZ_CHECK(text::ValidUTF8(chunks[i]));
    joined += chunks[i];
  }
  FUZZ_CHECK(joined == message);
  return 0;
}
