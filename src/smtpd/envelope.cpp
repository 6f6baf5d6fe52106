/*
 * Parses and checks the argument of MAIL FROM or RCPT TO: a case-insensitive prefix, a path, then
 * ESMTP parameters each looked up in the command's ParamRule table. A rule's check validates the
 * value, and a row without one marks a known but unsupported parameter. Each failure is a refusal
 * carrying its reply code, enhanced code and text.
 */
#include "smtpd/envelope.hpp"

#include "base/text.hpp"
#include "smtpd/parse.hpp"
#include "smtpd/smtp_error.hpp"

namespace brimlet::smtp::server {

namespace {

constexpr EnhancedCode kParamCode{5, 5, 4};

Error CheckSize(std::string_view value, std::size_t max) {
  auto size = ParseUint32(value);
  if (!size) return Refuse(501, kParamCode, "Unable to parse SIZE as an integer");
  // A max of 0 means no limit; with max 500, SIZE=1000 gets 552 5.3.4, while a non-number gets
  // 501.
  if (max > 0 && *size > max) return Refuse(552, {5, 3, 4}, "Max message size exceeded");
  return {};
}

Error CheckBody(std::string_view value, std::size_t) {
  // Compared upper-cased, so "8bitmime" is accepted; BINARYMIME is known but refused with 504.
  const std::string body = text::ToUpper(value);
  if (body == "7BIT" || body == "8BITMIME") return {};
  if (body == "BINARYMIME") return Refuse(504, kParamCode, "BINARYMIME is not implemented");
  return Refuse(501, kParamCode, "Unknown BODY value");
}

Error CheckAuth(std::string_view value, std::size_t) {
  auto decoded = DecodeXtext(value);
  if (!decoded || decoded->empty()) return Refuse(500, kParamCode, "Malformed AUTH parameter value");
  // The decoded value must be "<>" or exactly one mailbox; an empty or undecodable value is
  // refused.
  if (*decoded != "<>" && !IsOneMailbox(*decoded)) return Refuse(500, kParamCode, "Malformed AUTH parameter mailbox");
  return {};
}

// Rows with a null check are refused with 504 naming their feature; the other rows' checks get the
// value and the size limit.
constexpr ParamRule kMailParams[] = {
    {"SIZE", CheckSize, ""},     {"BODY", CheckBody, ""},         {"AUTH", CheckAuth, ""},
    {"RET", nullptr, "RET"},     {"ENVID", nullptr, "ENVID"},     {"SMTPUTF8", nullptr, "SMTPUTF8"},
    {"REQUIRETLS", nullptr, "REQUIRETLS"},
};

constexpr ParamRule kRcptParams[] = {
    {"NOTIFY", nullptr, "NOTIFY"}, {"ORCPT", nullptr, "ORCPT"},             {"RRVS", nullptr, "RRVS"},
    {"BY", nullptr, "DELIVERBY"},  {"MT-PRIORITY", nullptr, "MT-PRIORITY"},
};

// A dot-atom domain or an address literal in square brackets.
bool IsOneDomain(std::string_view d) {
  // A bracketed literal is only checked for holding no further bracket or backslash; anything else
  // must be a dot-atom with no empty label.
  if (d.size() >= 2 && d.front() == '[' && d.back() == ']')
    return d.substr(1, d.size() - 2).find_first_of("[]\\") == std::string_view::npos;
  if (d.empty() || d.front() == '.' || d.back() == '.' || d.find("..") != std::string_view::npos) return false;
  for (char c : d) {
    // Bytes at or below space and DEL are refused; bytes above 0x7F pass, since the test is on
    // unsigned char.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
    if (std::string_view("()<>[]:;@\\,\"").find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

const EnvelopeCommand kMailFrom{"FROM:",
                                true,
                                "Was expecting MAIL arg syntax of FROM:<address>",
                                "Unable to parse MAIL ESMTP parameters",
                                kMailParams,
                                "Unknown MAIL FROM argument"};

const EnvelopeCommand kRcptTo{"TO:",
                              false,
                              "Was expecting RCPT arg syntax of TO:<address>",
                              "Unable to parse RCPT ESMTP parameters",
                              kRcptParams,
                              "Unknown RCPT TO argument"};

Result<Envelope> ParseEnvelope(const EnvelopeCommand& cmd, std::string_view arg, std::size_t max_message_bytes,
                               Error refusal) {
  auto rest = CutPrefixFold(arg, cmd.prefix);
  if (!rest) return Fail(Refuse(501, {5, 5, 2}, std::string(cmd.syntax)));
  const std::string trimmed = text::TrimSpace(*rest);
  PathParser parser(trimmed);
  auto address = cmd.null_path ? parser.ParseReversePath() : parser.ParsePath();
  if (!address) return Fail(Refuse(501, {5, 5, 2}, std::string(cmd.syntax)));
  // The caller's refusal comes only after the path parses, so a syntax error outranks it and no
  // parameter is checked.
  if (!refusal.ok()) return Fail(refusal);
  auto params = ParseArgs(parser.rest());
  if (!params) return Fail(Refuse(501, kParamCode, std::string(cmd.unparsable)));
  for (const auto& [key, value] : *params) {
    const ParamRule* rule = nullptr;
    // Scans the whole table, so the last matching row wins; the first parameter that fails ends
    // the parse with its refusal.
    for (const auto& r : cmd.rules)
      if (r.key == key) rule = &r;
    if (!rule) return Fail(Refuse(500, kParamCode, std::string(cmd.unknown)));
    if (!rule->check) return Fail(Refuse(504, kParamCode, std::string(rule->feature) + " is not implemented"));
    if (Error err = rule->check(value, max_message_bytes); !err.ok()) return Fail(err);
  }
  return Envelope{std::move(*address), std::move(*params)};
}

bool IsOneMailbox(std::string_view s) {
  PathParser parser(s);
  auto local = parser.ParseLocalPart();
  if (!local || local->empty() || !parser.rest().starts_with('@')) return false;
  // The whole rest after "@" must be one domain, so "a@b@c" fails because "@" is a special.
  return IsOneDomain(parser.rest().substr(1));
}

}  // namespace brimlet::smtp::server
