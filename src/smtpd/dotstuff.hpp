#pragma once
// DATA content decoding, a piece at a time: a dot that starts a line is
// dropped and a line holding a single dot ends the message. Only CR LF ends a
// line. Knows nothing of sockets, so any split of the input decodes alike.

#include <cstddef>
#include <string>
#include <string_view>

namespace brimlet::smtp::server {

class DotDecoder {
 public:
  enum class Status { kMore, kEnd, kTooLarge };
  struct Step {
    std::size_t consumed;  // bytes of the input taken
    Status status;
  };

  // With a limit, decoding stops once the output reaches it before the end (0: none).
  explicit DotDecoder(std::size_t limit = 0) : limit_(limit) {}

  // Decodes a prefix of in, appending to out; null out discards, with no limit.
  // Stops after the end marker or at the limit; otherwise takes all of in.
  Step Feed(std::string_view in, std::string* out);

  bool ended() const { return state_ == State::kEnd; }

 private:
  enum class State { kBeginLine, kDot, kDotCR, kCR, kData, kEnd };

  std::size_t limit_;
  std::size_t produced_ = 0;
  State state_ = State::kBeginLine;
};

// Counts the bytes of the current line against a limit. The count of a line
// starts with the line feed that ends the line before it, so the very first
// line may hold one byte more.
class LineMeter {
 public:
  explicit LineMeter(std::size_t max) : max_(max) {}
  // How many bytes of in fit before the limit is passed (all of it without a limit).
  std::size_t Room(std::string_view in) const {
    std::size_t len = len_;
    return Scan(in, len);
  }
  // Counts bytes that were taken; they must fit.
  void Take(std::string_view in) { Scan(in, len_); }

 private:
  std::size_t Scan(std::string_view in, std::size_t& len) const;

  std::size_t max_;
  std::size_t len_ = 0;
};

}  // namespace brimlet::smtp::server
