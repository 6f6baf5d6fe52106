// DATA content: any message dot-stuffed as a client sends it decodes back to itself (line
// ends as CR LF) however the wire is split, within a size limit or over it; arbitrary
// input decodes without harm.

#include "fuzz.hpp"
#include "lib/smtpclient/smtpclient.hpp"
#include "smtpd/dotstuff.hpp"

using namespace brimlet;
using smtp::server::DotDecoder;

namespace {

// What the client puts on the wire before dot-stuffing: every line end as CR LF, and
// an unfinished last line finished.
std::string WithCRLF(std::string_view m) {
  std::string out;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m[i] == '\r' || m[i] == '\n') {
      out += "\r\n";
      if (m[i] == '\r' && i + 1 < m.size() && m[i + 1] == '\n') ++i;
    } else {
      out += m[i];
    }
  }
  if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
  return out;
}

// Feeds wire in pieces whose lengths come from cuts (cycled; 0 means the rest) and
// returns the last status, with what was consumed in total.
DotDecoder::Step Decode(DotDecoder& d, std::string_view wire, std::string_view cuts, std::string* out) {
  std::size_t at = 0, k = 0;
  DotDecoder::Step step{0, DotDecoder::Status::kMore};
  while (at < wire.size()) {
    std::size_t n = cuts.empty() ? 0 : static_cast<unsigned char>(cuts[k++ % cuts.size()]);
    if (n == 0 || n > wire.size() - at) n = wire.size() - at;
    step = d.Feed(wire.substr(at, n), out);
    FUZZ_CHECK(step.consumed <= n);
    at += step.consumed;
    if (step.status != DotDecoder::Status::kMore) break;
    FUZZ_CHECK(step.consumed == n);
  }
  step.consumed = at;
  return step;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::Text(data, size);
  const std::size_t limit = fuzz::TakeByte(in) | fuzz::TakeByte(in) << 8;
  const std::size_t ncuts = fuzz::TakeByte(in) % 16;
  const std::string_view cuts = in.substr(0, std::min(ncuts, in.size()));
  const std::string_view message = in.substr(cuts.size());

  std::string wire;
  smtpclient::DataEncoder encoder;
  encoder.Encode(message.substr(0, message.size() / 2), wire);
  encoder.Encode(message.substr(message.size() / 2), wire);
  encoder.Finish(wire);
  const std::string expected = WithCRLF(message);

  {
    DotDecoder d;
    std::string out;
    const auto step = Decode(d, wire, cuts, &out);
    FUZZ_CHECK(step.status == DotDecoder::Status::kEnd && d.ended());
    FUZZ_CHECK(step.consumed == wire.size());
    FUZZ_CHECK(out == expected);
  }
  {
    // Discarding finds the same end.
    DotDecoder d(limit);
    const auto step = Decode(d, wire, cuts, nullptr);
    FUZZ_CHECK(step.status == DotDecoder::Status::kEnd && step.consumed == wire.size());
  }
  if (limit > 0) {
    // A message of limit bytes or more stops early with a prefix of at most one byte over.
    DotDecoder d(limit);
    std::string out;
    const auto step = Decode(d, wire, cuts, &out);
    if (expected.size() < limit) {
      FUZZ_CHECK(step.status == DotDecoder::Status::kEnd && out == expected);
    } else {
      FUZZ_CHECK(step.status == DotDecoder::Status::kTooLarge);
      FUZZ_CHECK(out.size() >= limit && out.size() <= limit + 1 && expected.starts_with(out));
    }
  }
  {
    // Raw input as a client might send it: the end, if any, is where a line is a lone dot.
    DotDecoder d;
    std::string out;
    const auto step = Decode(d, message, cuts, &out);
    FUZZ_CHECK(out.size() <= step.consumed);
    if (step.status == DotDecoder::Status::kEnd)
      FUZZ_CHECK(message.substr(0, step.consumed).ends_with(".\r\n") && d.ended());
    else
      FUZZ_CHECK(step.consumed == message.size());
  }
  {
    smtp::server::LineMeter meter(limit);
    const std::size_t room = meter.Room(message);
    FUZZ_CHECK(room <= message.size());
    meter.Take(message.substr(0, room));
  }
  return 0;
}
