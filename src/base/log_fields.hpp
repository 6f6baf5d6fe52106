#pragma once
// Log lines that carry facts beside their text: {"time":...,"level":...,"msg":...,"key":value,...}.
// Only the opt-in message-outcome lines use them; every other line keeps time, level and msg alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"

namespace brimlet::log {

using Value = std::variant<std::string, std::int64_t, std::vector<std::string>>;
// Written after "msg" in this order; a key must be a plain identifier.
using Fields = std::vector<std::pair<std::string_view, Value>>;

void Write(Level level, std::string_view msg, const Fields& fields);

// The facts of one message outcome (--log-messages); a fact left unset is not written.
// Never a URL, a password or the body.
struct MessageFacts {
  std::optional<std::string> client;     // the SMTP client's address
  std::optional<std::string> from;       // the envelope sender
  std::optional<std::vector<std::string>> to;  // the envelope recipients
  std::optional<std::int64_t> size;      // bytes of the message
  std::optional<std::vector<std::string>> targets;  // schemes of its targets
  std::optional<std::string> priority;   // the level a route passed on ("high", "normal", "low")
  std::optional<std::int64_t> chunks;    // chunks delivered
  std::optional<std::int64_t> folded;    // messages that went out as one notification with it
  std::optional<std::int64_t> code;      // the SMTP reply code the client got
  std::optional<std::int64_t> ms;        // milliseconds the step took
  std::optional<std::int64_t> id;        // the spool's message id
  std::optional<std::string> reason;     // why it failed or was refused
  std::optional<std::string> next;       // the next attempt, UTC RFC 3339
};
// One INFO line: msg says what happened ("message delivered"), the facts follow in the order above.
void Outcome(std::string_view msg, const MessageFacts& facts);

}  // namespace brimlet::log
