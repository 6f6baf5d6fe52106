/*
 * Decodes DATA content in pieces and meters line lengths. DotDecoder keeps its state and output
 * count across Feed calls, so any split of the input decodes alike; LineMeter keeps the running
 * line length, which Room tries on a copy and Take commits.
 */
#include "smtpd/dotstuff.hpp"

#include <algorithm>
#include <cstring>

namespace brimlet::smtp::server {

DotDecoder::Step DotDecoder::Feed(std::string_view in, std::string* out) {
  const bool limited = out && limit_ > 0;
  auto emit = [&](char b) {
    if (!out) return;
    *out += b;
    ++produced_;
  };
  std::size_t i = 0;
  while (i < in.size()) {
    if (state_ == State::kEnd) break;
    if (state_ == State::kData) {
      // Plain bytes up to the next CR or LF go in one piece, as far as the limit allows.
      std::size_t k = i;
      while (k < in.size() && in[k] != '\r' && in[k] != '\n') ++k;
      std::size_t n = k - i;
      // Stops one byte short of the limit so the last byte goes through the switch and the check
      // below: with limit 10 and 20 plain bytes, 9 are copied here and the tenth returns
      // kTooLarge.
      if (limited) n = std::min(n, limit_ - 1 - produced_);
      if (n > 0) {
        if (out) {
          out->append(in.data() + i, n);
          produced_ += n;
        }
        i += n;
        continue;
      }
    }
    const char c = in[i++];
    bool as_data = false;
    switch (state_) {
      case State::kBeginLine:
        if (c == '.') state_ = State::kDot;
        else as_data = true;
        break;
      // The starting dot was never emitted; any byte but CR after it is data, so "..x" gives ".x".
      case State::kDot:
        if (c == '\r') state_ = State::kDotCR;
        else as_data = true;
        break;
      case State::kDotCR:
        if (c == '\n') {
          state_ = State::kEnd;
        } else {
          emit('\r');
          as_data = true;
        }
        break;
      case State::kCR:
        if (c == '\n') {
          emit('\n');
          state_ = State::kBeginLine;
        } else {
          as_data = true;
        }
        break;
      case State::kData:
        as_data = true;
        break;
      case State::kEnd:
        break;
    }
    if (as_data) {
      emit(c);
      state_ = c == '\r' ? State::kCR : State::kData;
    }
    if (limited && produced_ >= limit_ && state_ != State::kEnd) return {i, Status::kTooLarge};
  }
  return {i, state_ == State::kEnd ? Status::kEnd : Status::kMore};
}

std::size_t LineMeter::Scan(std::string_view in, std::size_t& len) const {
  if (max_ == 0) return in.size();
  std::size_t i = 0;
  while (i < in.size()) {
    const void* nl = std::memchr(in.data() + i, '\n', in.size() - i);
    const std::size_t seg = nl ? static_cast<const char*>(nl) - (in.data() + i) : in.size() - i;
    // Returns how much fits: with max 5, a fresh count and "abc\ndefgh", the second line starts at
    // 1 and 8 bytes fit.
    if (len + seg > max_) return i + (max_ - len);
    len += seg;
    i += seg;
    if (!nl) break;
    // The line feed starts the count of the next line.
    len = 1;
    ++i;
  }
  return i;
}

}  // namespace brimlet::smtp::server
