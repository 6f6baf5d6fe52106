/*
 * Tests ParseEnvelope on MAIL FROM and RCPT TO arguments by turning each result into one string:
 * either the accepted address or the whole refusal as code, enhanced status and text, so each
 * table row states the exact reply. Rows cover path syntax, the BODY, SIZE and AUTH parameters,
 * extensions answered as not implemented, unknown keywords, and the order in which a refusal
 * passed in by the caller is applied.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "smtpd/envelope.hpp"
#include "smtpd/smtp_error.hpp"

namespace brimlet::smtp::server {
namespace {

// The size limit given to every parse: 1024 × 1024 bytes, so SIZE=1048576 passes and SIZE=1048577
// gets 552.
constexpr std::size_t kMax = 1048576;

// "ok <address>" or the refusal as "code class.subject.detail text".
std::string Outcome(const EnvelopeCommand& cmd, std::string_view arg) {
  // A failure that carries no SMTPError gets its own prefix, so such a row can never match an
  // expected SMTP reply.
  auto show = [](const Error& err) {
    const auto* s = err.As<SMTPError>();
    if (!s) return "not an SMTP error: " + err.text();
    return fmt::format("{} {}.{}.{} {}", s->code, s->enhanced.cls, s->enhanced.subject, s->enhanced.detail,
                       s->message);
  };
  auto envelope = ParseEnvelope(cmd, arg, kMax);
  if (!envelope) return show(envelope.error());
  return "ok <" + envelope->address + ">";
}

struct Case {
  std::string arg;
  std::string want;
};

TEST(Envelope, MailArguments) {
  // One reply covers every path fault: a missing colon, a missing closing bracket, an empty local
  // part or an empty domain.
  const std::string syntax = "501 5.5.2 Was expecting MAIL arg syntax of FROM:<address>";
  // Paths lose their quotes and any source route ("<@relay.example:a@b>" gives a@b). SIZE is read
  // as a number of at most 4294967295 (2^32 − 1): that value parses and gets 552, while one more
  // fails to parse, as do a sign, letters or no value. AUTH takes xtext: "+ZZ" and "+C3" fail to
  // decode, while values that decode but do not form one mailbox (such as "a@b+2Cc@d", which
  // decodes to a@b,c@d) get the mailbox error.
  const Case cases[] = {
      {"FROM:<>", "ok <>"},
      {"from: <a@b>", "ok <a@b>"},
      {"FROM:<\"john doe\"@example.com>", "ok <john doe@example.com>"},
      {"FROM:<@relay.example:a@b>", "ok <a@b>"},
      {"FROM <a@b>", syntax},
      {"FROM:<a@b", syntax},
      {"FROM:<a@>", syntax},
      {"FROM:<@b>", syntax},
      {"FROM:<a@b> X=1=2", "501 5.5.4 Unable to parse MAIL ESMTP parameters"},
      // BODY
      {"FROM:<a@b> BODY=7bit", "ok <a@b>"},
      {"FROM:<a@b> body=8BITMIME", "ok <a@b>"},
      {"FROM:<a@b> BODY=BINARYMIME", "504 5.5.4 BINARYMIME is not implemented"},
      {"FROM:<a@b> BODY=9BIT", "501 5.5.4 Unknown BODY value"},
      {"FROM:<a@b> BODY", "501 5.5.4 Unknown BODY value"},
      // SIZE
      {"FROM:<a@b> SIZE=0", "ok <a@b>"},
      {"FROM:<a@b> SIZE=1048576", "ok <a@b>"},
      {"FROM:<a@b> SIZE=1048577", "552 5.3.4 Max message size exceeded"},
      {"FROM:<a@b> SIZE=4294967295", "552 5.3.4 Max message size exceeded"},
      {"FROM:<a@b> SIZE=4294967296", "501 5.5.4 Unable to parse SIZE as an integer"},
      {"FROM:<a@b> SIZE=abc", "501 5.5.4 Unable to parse SIZE as an integer"},
      {"FROM:<a@b> SIZE=+5", "501 5.5.4 Unable to parse SIZE as an integer"},
      {"FROM:<a@b> SIZE=-1", "501 5.5.4 Unable to parse SIZE as an integer"},
      {"FROM:<a@b> SIZE", "501 5.5.4 Unable to parse SIZE as an integer"},
      // AUTH
      {"FROM:<a@b> AUTH=<>", "ok <a@b>"},
      {"FROM:<a@b> AUTH=x+2By@z", "ok <a@b>"},
      {"FROM:<a@b> AUTH=\"q\\\"x\"@z.example", "ok <a@b>"},
      {"FROM:<a@b> AUTH=u@[192.0.2.1]", "ok <a@b>"},
      {"FROM:<a@b> AUTH=", "500 5.5.4 Malformed AUTH parameter value"},
      {"FROM:<a@b> AUTH", "500 5.5.4 Malformed AUTH parameter value"},
      {"FROM:<a@b> AUTH=+ZZ", "500 5.5.4 Malformed AUTH parameter value"},
      {"FROM:<a@b> AUTH=+C3", "500 5.5.4 Malformed AUTH parameter value"},
      {"FROM:<a@b> AUTH=nobody", "500 5.5.4 Malformed AUTH parameter mailbox"},
      {"FROM:<a@b> AUTH=x@y+20z", "500 5.5.4 Malformed AUTH parameter mailbox"},
      {"FROM:<a@b> AUTH=a@b,c@d", "500 5.5.4 Malformed AUTH parameter mailbox"},
      {"FROM:<a@b> AUTH=a@b+2Cc@d", "500 5.5.4 Malformed AUTH parameter mailbox"},
      {"FROM:<a@b> AUTH=a@b+2C+20c@d", "500 5.5.4 Malformed AUTH parameter mailbox"},
      {"FROM:<a@b> AUTH=a@b@c", "500 5.5.4 Malformed AUTH parameter mailbox"},
      {"FROM:<a@b> AUTH=+3Ca@b+3E", "500 5.5.4 Malformed AUTH parameter mailbox"},
      {"FROM:<a@b> AUTH=a@b+3E", "500 5.5.4 Malformed AUTH parameter mailbox"},
      {"FROM:<a@b> AUTH=a@b..c", "500 5.5.4 Malformed AUTH parameter mailbox"},
      {"FROM:<a@b> AUTH=@b", "500 5.5.4 Malformed AUTH parameter mailbox"},
      // Not implemented, unknown
      {"FROM:<a@b> RET=FULL", "504 5.5.4 RET is not implemented"},
      {"FROM:<a@b> ENVID=x", "504 5.5.4 ENVID is not implemented"},
      {"FROM:<a@b> smtputf8", "504 5.5.4 SMTPUTF8 is not implemented"},
      {"FROM:<a@b> REQUIRETLS", "504 5.5.4 REQUIRETLS is not implemented"},
      {"FROM:<a@b> XFOO=1", "500 5.5.4 Unknown MAIL FROM argument"},
      {"FROM:<a@b> NOTIFY=NEVER", "500 5.5.4 Unknown MAIL FROM argument"},
      {"FROM:<a@b> SIZE=10 BODY=8BITMIME AUTH=<>", "ok <a@b>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(kMailFrom, c.arg), c.want) << c.arg;
}

TEST(Envelope, RcptArguments) {
  // RCPT has no null path, so "TO:<>" gets this syntax reply, as do a missing or wrong "TO:".
  const std::string syntax = "501 5.5.2 Was expecting RCPT arg syntax of TO:<address>";
  // RCPT accepts a path without angle brackets; SIZE, which MAIL accepts, is an unknown argument
  // here.
  const Case cases[] = {
      {"to: <c@d>", "ok <c@d>"},
      {"TO:c@d", "ok <c@d>"},
      {"TO:<>", syntax},
      {"TO:<user>", syntax},
      {"TO:<user@>", syntax},
      {"<c@d>", syntax},
      {"FROM:<c@d>", syntax},
      {"TO:<c@d> A=1=2", "501 5.5.4 Unable to parse RCPT ESMTP parameters"},
      {"TO:<c@d> NOTIFY=NEVER", "504 5.5.4 NOTIFY is not implemented"},
      {"TO:<c@d> ORCPT=rfc822;c@d", "504 5.5.4 ORCPT is not implemented"},
      {"TO:<c@d> RRVS=2030-01-01T00:00:00Z", "504 5.5.4 RRVS is not implemented"},
      {"TO:<c@d> BY=120;R", "504 5.5.4 DELIVERBY is not implemented"},
      {"TO:<c@d> MT-PRIORITY=3", "504 5.5.4 MT-PRIORITY is not implemented"},
      {"TO:<c@d> XFOO", "500 5.5.4 Unknown RCPT TO argument"},
      {"TO:<c@d> SIZE=10", "500 5.5.4 Unknown RCPT TO argument"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(kRcptTo, c.arg), c.want) << c.arg;
}

// The refusal given as the fourth argument is returned only once the path has parsed: a bad path
// still gets the path syntax text, and with a good path the refusal comes before the parameter
// syntax error.
TEST(Envelope, CallersRefusalComesAfterThePath) {
  // Refuse builds an Error with code 452, enhanced status 4.5.3 and the given text.
  const Error full = Refuse(452, {4, 5, 3}, "Maximum limit of 10 recipients reached");
  EXPECT_EQ(ParseEnvelope(kRcptTo, "TO:<>", kMax, full).error().text(),
            "Was expecting RCPT arg syntax of TO:<address>");
  EXPECT_EQ(ParseEnvelope(kRcptTo, "TO:<c@d> A=1=2", kMax, full).error().text(),
            "Maximum limit of 10 recipients reached");
  auto ok = ParseEnvelope(kRcptTo, "TO:<c@d>", kMax);
  ASSERT_TRUE(ok);
  // With no refusal and no parameters the parse succeeds with an empty parameter map.
  EXPECT_TRUE(ok->params.empty());
}

}  // namespace
}  // namespace brimlet::smtp::server
