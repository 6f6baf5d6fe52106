#pragma once
// The arguments of MAIL FROM and RCPT TO: the path, then the parameter list
// checked against each command's table. Refusals are SMTPErrors carrying the
// reply.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "smtpd/backend.hpp"

namespace brimlet::smtp::server {

// One parameter a command knows; a row without a check is refused as not implemented.
struct ParamRule {
  std::string_view key;
  Error (*check)(std::string_view value, std::size_t max_message_bytes);
  std::string_view feature;  // what "%s is not implemented" names
};

struct EnvelopeCommand {
  std::string_view prefix;      // "FROM:" or "TO:", any case
  bool null_path;               // "<>" stands for the empty address
  std::string_view syntax;      // refusal text of a bad prefix or path
  std::string_view unparsable;  // refusal text of a parameter list that does not split
  std::span<const ParamRule> rules;
  std::string_view unknown;     // refusal text of a parameter not in rules
};

extern const EnvelopeCommand kMailFrom;
extern const EnvelopeCommand kRcptTo;

struct Envelope {
  std::string address;  // local part, "@", domain; empty for the null path
  Parameters params;
};

// The path of a MAIL or RCPT argument, then the parameters after it checked against
// the command's table. Between the two, a refusal the caller already knows of (a
// full transaction) takes its turn.
Result<Envelope> ParseEnvelope(const EnvelopeCommand& cmd, std::string_view arg, std::size_t max_message_bytes,
                               Error refusal = {});

// Exactly one mailbox (local part, "@", one domain) and nothing else.
bool IsOneMailbox(std::string_view s);

}  // namespace brimlet::smtp::server
