// SMTP command lines, envelope paths with their parameters, MAIL and RCPT arguments
// against their tables, xtext, SASL responses.

#include "fuzz.hpp"
#include "smtpd/envelope.hpp"
#include "smtpd/parse.hpp"
#include "smtpd/smtp_error.hpp"

using namespace brimlet;
using namespace brimlet::smtp::server;

namespace {

// Reports whether s holds no byte from 'a' to 'z', so a command name or parameter key that comes
// back with a lower-case letter fails the check.
bool NoLowerASCII(std::string_view s) {
  for (char c : s)
    if (c >= 'a' && c <= 'z') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  if (auto cmd = ParseCommand(in)) FUZZ_CHECK(NoLowerASCII(cmd->name));

  // Each parser gets its own PathParser over the whole input, because parsing moves past what it
  // reads and rest() is what follows the path.
  PathParser from(in);
  if (from.ParseReversePath()) {
    // rest() must be a tail of the input, so the parameters are read from what actually follows
    // the reverse path.
    FUZZ_CHECK(in.ends_with(from.rest()));
    if (auto params = ParseArgs(from.rest())) {
      for (const auto& [key, value] : *params) {
        FUZZ_CHECK(NoLowerASCII(key));
        // An xtext "+XX" escape turns three bytes into one, so decoded text is never longer than
        // what was decoded.
        if (auto x = DecodeXtext(value)) FUZZ_CHECK(x->size() <= value.size());
      }
    }
  }
  PathParser to(in);
  if (auto path = to.ParsePath()) FUZZ_CHECK(path->find('@') != std::string::npos);

  if (auto sasl = DecodeSASLResponse(in)) FUZZ_CHECK(sasl->size() <= in.size());
  if (auto hello = ParseHelloArgument(in)) FUZZ_CHECK(!hello->empty() && in.starts_with(*hello));
  // A cut prefix takes exactly the five bytes of "AUTH=" from the input and nothing more.
  if (auto rest = CutPrefixFold(in, "AUTH=")) FUZZ_CHECK(rest->size() + 5 == in.size());

  // A refused argument always carries the reply to give.
  for (const EnvelopeCommand* cmd : {&kMailFrom, &kRcptTo}) {
    auto env = ParseEnvelope(*cmd, in, 1000);
    if (!env) {
      FUZZ_CHECK(env.error().As<SMTPError>() != nullptr);
      continue;
    }
    // A parsed envelope holds an address with '@', or an empty one only for a command that allows
    // the null path.
    FUZZ_CHECK(env->address.find('@') != std::string::npos || (cmd->null_path && env->address.empty()));
    for (const auto& [key, value] : env->params) FUZZ_CHECK(NoLowerASCII(key));
  }
  return 0;
}
