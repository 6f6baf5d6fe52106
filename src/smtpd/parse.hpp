#pragma once
// Parsers for SMTP command lines, envelope paths and their parameters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "smtpd/backend.hpp"
#include "base/error.hpp"

namespace brimlet::smtp::server {

struct Command {
  std::string name;  // upper case; empty for an empty line
  std::string arg;   // trimmed of white space
};

// Splits a command line (its line end may still be attached). Fails for a
// malformed line ("Bad command").
Result<Command> ParseCommand(std::string_view line);

// Reads envelope paths off the front of a text; what is left is the parameter list.
class PathParser {
 public:
  explicit PathParser(std::string_view s) : s_(s) {}

  // "<>" gives the empty address, otherwise as ParsePath.
  Result<std::string> ParseReversePath();
  // An optional "<", an optional source route, the mailbox, and ">" when "<" was given.
  Result<std::string> ParsePath();
  Result<std::string> ParseMailbox();
  // A quoted string (quotes removed) or a run of characters that are not specials.
  Result<std::string> ParseLocalPart();
  // Every character up to a space, a tab, a ">" or the end; never empty.
  Result<std::string> ParseDomain();

  std::string_view rest() const { return s_; }

 private:

  std::string_view s_;
};

// KEY or KEY=VALUE words separated by white space; keys upper-cased, the last
// of a repeated key wins. Fails when a word holds more than one "=".
Result<Parameters> ParseArgs(std::string_view s);

// "+XX" with upper-case hexadecimal stands for the byte XX (at most 7F).
Result<std::string> DecodeXtext(std::string_view s);

// A SASL initial response: "=" for empty, otherwise padded standard base64.
Result<std::string> DecodeSASLResponse(std::string_view s);

// The text up to the first space, or an error when that is empty.
Result<std::string> ParseHelloArgument(std::string_view arg);

// A decimal of at most 32 bits, digits only.
std::optional<std::uint32_t> ParseUint32(std::string_view s);

// Whether s starts with prefix, ignoring ASCII case; on success the rest.
std::optional<std::string_view> CutPrefixFold(std::string_view s, std::string_view prefix);

// Splits at white space, dropping empty words.
std::vector<std::string> Fields(std::string_view s);

}  // namespace brimlet::smtp::server
