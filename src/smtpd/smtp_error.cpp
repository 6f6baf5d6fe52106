#include "smtpd/smtp_error.hpp"

#include <fmt/format.h>

namespace brimlet::smtp::server {

std::string FormatReply(int code, EnhancedCode ec, std::string_view text) {
  std::string out;
  for (;;) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    out += fmt::format("{}-{}\r\n", code, text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  if (ec.empty()) out += fmt::format("{} {}\r\n", code, text);
  else out += fmt::format("{} {}.{}.{} {}\r\n", code, ec.cls, ec.subject, ec.detail, text);
  return out;
}

Error ErrDataTooLarge() {
  static const Error err = Refuse(552, EnhancedCode{5, 3, 4}, "Maximum message size exceeded");
  return err;
}

Error ErrTooLongLine() {
  static const Error err = Error::Make<ReadError>(ReadFailure::kTooLongLine, "smtp: too long a line in input stream");
  return err;
}

Error ErrDataReset() {
  static const Error err = Error::Make<ReadError>(ReadFailure::kAborted, "smtp: message transmission aborted");
  return err;
}

}  // namespace brimlet::smtp::server
