// Splitting a message into chunks for forwarding: the chunks join to the message,
// each but the last holds 3995 to 4000 bytes, and valid UTF-8 is never cut inside a character.
// Readable cutting: at most the given number of chunks of 1 to 4000 bytes, valid UTF-8 kept
// whole, joining to the message, or to a start of it and a line saying how much was left out.

#include "base/text.hpp"
#include "fuzz.hpp"
#include "mail/delivery.hpp"

using namespace brimlet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::Text(data, size);
  // A run of padding in front moves the input across the 4000-byte boundaries.
  const std::size_t pad = (fuzz::TakeByte(in) | fuzz::TakeByte(in) << 8) % 8192;
  const std::int64_t most = fuzz::TakeByte(in) % 16 + 1;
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

  std::string text = message;
  const auto readable = mail::CutReadable(text, most);
  FUZZ_CHECK(readable.size() <= static_cast<std::size_t>(most));
  joined.clear();
  for (auto chunk : readable) {
    FUZZ_CHECK(!chunk.empty() && chunk.size() <= 4000);
    if (valid) FUZZ_CHECK(text::ValidUTF8(chunk));
    joined += chunk;
  }
  if (joined != message) {
    const std::size_t line = joined.rfind('\n');
    FUZZ_CHECK(line != std::string::npos);
    const std::string note = joined.substr(line + 1);
    constexpr std::string_view head = "[… ", tail = " more bytes not sent]";
    FUZZ_CHECK(note.starts_with(head) && note.ends_with(tail));
    const std::size_t left = std::stoull(note.substr(head.size(), note.size() - head.size() - tail.size()));
    FUZZ_CHECK(left <= message.size());
    const std::size_t sent = message.size() - left;
    // The text sent ends at the note's line end, or just before one added for it.
    FUZZ_CHECK(sent == line || sent == line + 1);
    FUZZ_CHECK(message.compare(0, sent, joined, 0, sent) == 0);
  }
  return 0;
}
