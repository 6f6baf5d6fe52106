#pragma once
// Errors that carry their own SMTP reply, and the listener's own read errors.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace brimlet::smtp::server {

struct EnhancedCode {
  int cls = 0, subject = 0, detail = 0;
  bool empty() const { return cls == 0; }
};
inline constexpr EnhancedCode kNoEnhancedCode{};

// A reply code, enhanced code and text; a session may return one from a callback
// to choose the reply itself.
class SMTPError final : public ErrorDetail {
 public:
  SMTPError(int code, EnhancedCode enhanced, std::string message)
      : code(code), enhanced(enhanced), message(std::move(message)) {}
  std::string text() const override { return message; }

  int code;
  EnhancedCode enhanced;
  std::string message;
};

// A refusal the dialogue answers with: the error carries its own reply.
inline Error Refuse(int code, EnhancedCode enhanced, std::string text) {
  return Error::Make<SMTPError>(code, enhanced, std::move(text));
}

// The reply as sent: one line per line of text, the enhanced code on the last one.
std::string FormatReply(int code, EnhancedCode ec, std::string_view text);

// Why reading from the client failed.
enum class ReadFailure {
  kEndOfInput,  // the client closed its side at a line boundary
  kUnexpectedEnd,  // the client closed its side inside a message
  kClosed,  // the connection was closed locally
  kTooLongLine,
  kTimeout,
  kAborted,  // a chunked transfer was reset
  kOther,
};

class ReadError final : public ErrorDetail {
 public:
  ReadError(ReadFailure kind, std::string text) : kind(kind), text_(std::move(text)) {}
  std::string text() const override { return text_; }
  ReadFailure kind;

 private:
  std::string text_;
};

// The reply kind of a DATA message that reaches the size limit.
Error ErrDataTooLarge();
Error ErrTooLongLine();
Error ErrDataReset();

}  // namespace brimlet::smtp::server
