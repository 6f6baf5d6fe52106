/*
 * Drives the SMTP listener through whole dialogues over loopback and checks its exact reply text,
 * its limits and its timing. Each test starts a TestServer, sometimes with changed Options, and
 * talks to it through one or more Client connections. It then checks what the recording backend
 * saw, such as "session:", "mail:", "rcpt:", "data:", "dataerr:", "reset" and "logout" events, and
 * what the server log holds. Backend behaviour hooks make callbacks fail, throw or run slowly, to
 * test how the listener reacts.
 */
#include <atomic>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "peers/listener_harness.hpp"
#include "smtpd/smtp_error.hpp"

namespace brimlet::smtp::server::testing {
namespace {

struct Step {
  std::string send;  // a command line without its CR LF
  // The whole expected reply; a multi-line reply has its lines joined by '\n', as in kEhlo.
  std::string reply;
};

// EXPECT rather than ASSERT, so every later step still runs after a mismatch, and each failure
// names the command it followed.
void RunScript(Client& c, const std::vector<Step>& steps) {
  for (const auto& s : steps) EXPECT_EQ(c.Cmd(s.send), s.reply) << "after " << s.send;
}

// The advertised SIZE and RCPTMAX match the limits the tests below enforce: 1048576-byte messages
// and 10 recipients.
const std::string kEhlo =
    "250-Hello relaytest\n250-PIPELINING\n250-8BITMIME\n250-ENHANCEDSTATUSCODES\n250-CHUNKING\n"
    "250-SIZE 1048576\n250 LIMITS RCPTMAX=10";

TEST(Dialogue, GreetingAndIntroduction) {
  TestServer s;
  Client c(s.port);
  EXPECT_EQ(c.Reply(), "220 localhost ESMTP Service Ready");
  // The second step swaps the first line of kEhlo for "250-Hello a" and keeps everything from the
  // first '\n' on. substr(0, 0) is empty, so "EHLO a b" greets only "a" and keeps the same
  // extension list. A bare EHLO gets the same 501 text that names HELO.
  RunScript(c, {
                   {"ehlo relaytest", kEhlo},
                   {"EHLO a b", kEhlo.substr(0, 0) + "250-Hello a" + kEhlo.substr(kEhlo.find('\n'))},
                   {"HELO client.example", "250 2.0.0 Hello client.example"},
                   {"HELO", "501 5.5.2 Domain/address argument required for HELO"},
                   {"EHLO", "501 5.5.2 Domain/address argument required for HELO"},
                   {"LHLO x", "500 5.5.1 This is not a LMTP server"},
               });
}

TEST(Dialogue, RepliesBeforeIntroduction) {
  TestServer s;
  Client c(s.port);
  c.Reply();
  RunScript(c, {
                   {"MAIL FROM:<a@b>", "502 5.5.1 Please introduce yourself first."},
                   {"RCPT TO:<a@b>", "502 5.5.1 Missing MAIL FROM command."},
                   {"DATA", "502 5.5.1 Missing RCPT TO command."},
                   {"DATA now", "501 5.5.4 DATA command should not have any arguments"},
                   {"BDAT 10", "502 5.5.1 Missing RCPT TO command."},
                   {"AUTH PLAIN", "502 5.5.1 Please introduce yourself first."},
                   {"NOOP", "250 2.0.0 I have successfully done nothing"},
                   {"RSET", "250 2.0.0 Session reset"},
                   {"VRFY someone", "252 2.5.0 Cannot VRFY user, but will accept message"},
                   {"help", "502 5.5.1 HELP command not implemented"},
                   {"EXPN list", "502 5.5.1 EXPN command not implemented"},
                   {"SEND", "502 5.5.1 SEND command not implemented"},
                   {"SOML", "502 5.5.1 SOML command not implemented"},
                   {"SAML", "502 5.5.1 SAML command not implemented"},
                   {"TURN", "502 5.5.1 TURN command not implemented"},
                   {"STARTTLS", "502 5.5.1 TLS not supported"},
                   {"starttls now", "502 5.5.1 TLS not supported"},
                   {"QUIT", "221 2.0.0 Bye"},
               });
  // QUIT is answered and then the server closes the socket, so the next read finds the end of the
  // stream.
  EXPECT_EQ(c.Line(), "<closed>");
  // A connection that never introduced itself and never started a transaction leaves no session
  // event with the backend.
  EXPECT_EQ(s.backend.rec.Count("session:"), 0);
}

TEST(Dialogue, MailParameters) {
  TestServer s;
  auto c = Introduced(s);
  const std::string ok = "250 2.0.0 Roger, accepting mail from <a@b>";
  const std::string syntax = "501 5.5.2 Was expecting MAIL arg syntax of FROM:<address>";
  // SIZE=4294967296 is one past the largest 32-bit value and fails to parse rather than failing
  // the size check. SIZE=1048576 equals the limit and passes, while 1048577 gets 552. Unsupported
  // extensions get 504 and unknown ones get 500.
  RunScript(*c, {
                    {"MAIL FROM:<>", "250 2.0.0 Roger, accepting mail from <>"},
                    {"mail from: <a@b>", ok},
                    {"MAIL FROM:<\"john doe\"@example.com>",
                     "250 2.0.0 Roger, accepting mail from <john doe@example.com>"},
                    {"MAIL FROM:<@relay.example:a@b>", ok},
                    {"MAIL FROM <a@b>", syntax},
                    {"MAIL FROM:<a@b", syntax},
                    {"MAIL FROM:<a@>", syntax},
                    {"MAIL FROM:<@b>", syntax},
                    {"MAIL FROM:<a@b> X=1=2", "501 5.5.4 Unable to parse MAIL ESMTP parameters"},
                    {"MAIL FROM:<a@b> BODY=7bit", ok},
                    {"MAIL FROM:<a@b> BODY=8BITMIME", ok},
                    {"MAIL FROM:<a@b> BODY=BINARYMIME", "504 5.5.4 BINARYMIME is not implemented"},
                    {"MAIL FROM:<a@b> BODY=9BIT", "501 5.5.4 Unknown BODY value"},
                    {"MAIL FROM:<a@b> BODY", "501 5.5.4 Unknown BODY value"},
                    {"MAIL FROM:<a@b> SIZE=abc", "501 5.5.4 Unable to parse SIZE as an integer"},
                    {"MAIL FROM:<a@b> SIZE=4294967296", "501 5.5.4 Unable to parse SIZE as an integer"},
                    {"MAIL FROM:<a@b> SIZE=-1", "501 5.5.4 Unable to parse SIZE as an integer"},
                    {"MAIL FROM:<a@b> SIZE=1048576", ok},
                    {"MAIL FROM:<a@b> SIZE=1048577", "552 5.3.4 Max message size exceeded"},
                    {"MAIL FROM:<a@b> AUTH=<>", ok},
                    {"MAIL FROM:<a@b> AUTH=x+2By@z", ok},
                    {"MAIL FROM:<a@b> AUTH=", "500 5.5.4 Malformed AUTH parameter value"},
                    {"MAIL FROM:<a@b> AUTH=+ZZ", "500 5.5.4 Malformed AUTH parameter value"},
                    {"MAIL FROM:<a@b> AUTH=+C3", "500 5.5.4 Malformed AUTH parameter value"},
                    {"MAIL FROM:<a@b> AUTH=nobody", "500 5.5.4 Malformed AUTH parameter mailbox"},
                    {"MAIL FROM:<a@b> AUTH=x@y+20z", "500 5.5.4 Malformed AUTH parameter mailbox"},
                    {"MAIL FROM:<a@b> AUTH=a@b,c@d", "500 5.5.4 Malformed AUTH parameter mailbox"},
                    {"MAIL FROM:<a@b> RET=FULL", "504 5.5.4 RET is not implemented"},
                    {"MAIL FROM:<a@b> ENVID=x", "504 5.5.4 ENVID is not implemented"},
                    {"MAIL FROM:<a@b> SMTPUTF8", "504 5.5.4 SMTPUTF8 is not implemented"},
                    {"MAIL FROM:<a@b> REQUIRETLS", "504 5.5.4 REQUIRETLS is not implemented"},
                    {"MAIL FROM:<a@b> XFOO=1", "500 5.5.4 Unknown MAIL FROM argument"},
                });
}

TEST(Dialogue, RcptParametersAndLimit) {
  TestServer s;
  auto c = Introduced(s);
  const std::string syntax = "501 5.5.2 Was expecting RCPT arg syntax of TO:<address>";
  RunScript(*c, {
                    {"MAIL FROM:<a@b>", "250 2.0.0 Roger, accepting mail from <a@b>"},
                    {"RCPT TO:<>", syntax},
                    {"RCPT TO:<user>", syntax},
                    {"RCPT TO:<user@>", syntax},
                    {"RCPT <c@d>", syntax},
                    {"RCPT TO:<c@d> A=1=2", "501 5.5.4 Unable to parse RCPT ESMTP parameters"},
                    {"RCPT TO:<c@d> NOTIFY=NEVER", "504 5.5.4 NOTIFY is not implemented"},
                    {"RCPT TO:<c@d> ORCPT=rfc822;c@d", "504 5.5.4 ORCPT is not implemented"},
                    {"RCPT TO:<c@d> RRVS=2030-01-01T00:00:00Z", "504 5.5.4 RRVS is not implemented"},
                    {"RCPT TO:<c@d> BY=120;R", "504 5.5.4 DELIVERBY is not implemented"},
                    {"RCPT TO:<c@d> MT-PRIORITY=3", "504 5.5.4 MT-PRIORITY is not implemented"},
                    {"RCPT TO:<c@d> XFOO", "500 5.5.4 Unknown RCPT TO argument"},
                    {"rcpt to: <c@d>", "250 2.0.0 I'll make sure <c@d> gets this"},
                });
  // The script already accepted one recipient, and i = 1 to 9 adds nine more, making 10. The
  // eleventh is refused with 452.
  for (int i = 1; i < 10; ++i) EXPECT_EQ(c->Cmd("RCPT TO:<r@x>"), "250 2.0.0 I'll make sure <r@x> gets this");
  EXPECT_EQ(c->Cmd("RCPT TO:<r@x>"), "452 4.5.3 Maximum limit of 10 recipients reached");
  // A second MAIL keeps the recipients.
  EXPECT_EQ(c->Cmd("MAIL FROM:<z@y>"), "250 2.0.0 Roger, accepting mail from <z@y>");
  // The second MAIL did not clear the list, so the count is still 10 and the limit still applies.
  EXPECT_EQ(c->Cmd("RCPT TO:<r@x>"), "452 4.5.3 Maximum limit of 10 recipients reached");
  EXPECT_EQ(c->Cmd("RSET"), "250 2.0.0 Session reset");
  // RSET drops the sender as well, so RCPT is out of order until a new MAIL.
  EXPECT_EQ(c->Cmd("RCPT TO:<r@x>"), "502 5.5.1 Missing MAIL FROM command.");
  EXPECT_EQ(c->Cmd("MAIL FROM:<a@b>"), "250 2.0.0 Roger, accepting mail from <a@b>");
  // All ten recipients are accepted again (i = 0 to 9), which shows that RSET set the count back
  // to zero.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(c->Cmd("RCPT TO:<r@x>"), "250 2.0.0 I'll make sure <r@x> gets this");
}

TEST(Dialogue, Auth) {
  TestServer s;
  auto c = Introduced(s);
  // Only base64 that fails to decode gets 454. Well-formed data, a lone "=" and LOGIN all get 504,
  // because no mechanism is accepted.
  RunScript(*c, {
                    {"AUTH", "502 5.5.4 Missing parameter"},
                    {"AUTH PLAIN !!!!", "454 4.7.0 Invalid base64 data"},
                    {"AUTH PLAIN AHVzZXIAcGFzcw==", "504 5.7.4 Unsupported authentication mechanism"},
                    {"AUTH PLAIN =", "504 5.7.4 Unsupported authentication mechanism"},
                    {"AUTH LOGIN", "504 5.7.4 Unsupported authentication mechanism"},
                });
}

TEST(Dialogue, CountedErrorsCloseOnTheFourth) {
  TestServer s;
  Client c(s.port);
  c.Reply();
  // The counted errors are "HELO " (1), the empty line (2), "xyzw" (3) and "HELO " (4). The 502
  // for MAIL before introduction is not counted, since counting it would close the connection
  // right after "xyzw".
  RunScript(c, {
                   {"HELO ", "501 5.5.2 Bad command"},
                   {"", "500 5.5.2 Error: bad syntax"},
                   {"NOOP", "250 2.0.0 I have successfully done nothing"},
                   {"MAIL FROM:<a@b>", "502 5.5.1 Please introduce yourself first."},
                   {"xyzw", "500 5.5.2 Syntax errors, XYZW command unrecognized"},
                   {"HELO ", "501 5.5.2 Bad command"},
               });
  // The fourth counted error gets its own reply first, then this extra line, then the connection
  // closes.
  EXPECT_EQ(c.Line(), "500 5.5.1 Too many errors. Quiting now");
  EXPECT_EQ(c.Line(), "<closed>");
}

TEST(Dialogue, SessionCallbacksInOrder) {
  TestServer s;
  Client c(s.port);
  c.Reply();
  RunScript(c, {
                   {"EHLO one", kEhlo.substr(0, 0) + "250-Hello one" + kEhlo.substr(kEhlo.find('\n'))},
                   {"MAIL FROM:<a@b>", "250 2.0.0 Roger, accepting mail from <a@b>"},
                   {"RCPT TO:<c@d>", "250 2.0.0 I'll make sure <c@d> gets this"},
                   {"DATA", "354 Go ahead. End your data with <CR><LF>.<CR><LF>"},
                   {"Subject: hi\r\n\r\nbody\r\n.", "250 2.0.0 OK: queued"},
                   {"RSET", "250 2.0.0 Session reset"},
                   {"HELO two", "250 2.0.0 Hello two"},
                   {"QUIT", "221 2.0.0 Bye"},
               });
  // Events reach the recorder on the server side, so the test waits for "logout" before it reads
  // the list.
  ASSERT_TRUE(s.backend.rec.WaitFor("logout"));
  auto events = s.backend.rec.Events();
  // Eight events: the session, mail, rcpt and data events, exactly three "reset" events, then
  // "logout".
  ASSERT_EQ(events.size(), 8u);
  // The session event carries the client's address and port, and the port changes on every run, so
  // only the prefix is compared.
  EXPECT_TRUE(events[0].starts_with("session:127.0.0.1:"));
  // The data event holds the message without the end line ".", but keeps the CR LF that comes
  // before it.
  EXPECT_EQ(std::vector<std::string>(events.begin() + 1, events.end()),
            (std::vector<std::string>{"mail:a@b", "rcpt:c@d", "data:Subject: hi\r\n\r\nbody\r\n", "reset", "reset",
                                      "reset", "logout"}));
}

TEST(Dialogue, DataContentAsDelivered) {
  struct Case {
    std::string content;  // as sent after the 354 reply, end marker included
    std::string message;  // as handed to Data
  };
  // Only CR LF counts as a line end. A bare LF or CR followed by "." neither ends the message nor
  // has its dot removed. A leading dot is removed from a CR LF line even when no second dot
  // follows, as ".x" gives "x". A lone ".\r\n" gives an empty message.
  const Case cases[] = {
      {"hello\r\n.\r\n", "hello\r\n"},
      {"..dot\r\n.\r\n", ".dot\r\n"},
      {"..\r\n.\r\n", ".\r\n"},
      {".x\r\n.\r\n", "x\r\n"},
      {"a\n.\nb\n.\r\nc\r\n.\r\n", "a\n.\nb\n.\r\nc\r\n"},
      {"a\r\r\n..b\r\n.\r\n", "a\r\r\n.b\r\n"},
      {".\rx\r\n.\r\n", "\rx\r\n"},
      {".\r\r\n.\r\n", "\r\r\n"},
      {".\r\n", ""},
      {"\r\n.\r\n", "\r\n"},
      {std::string("\0\xff\xfe bin\r\n.\r\n", 12), std::string("\0\xff\xfe bin\r\n", 9)},
      {"no final line end\r\n.\r\n", "no final line end\r\n"},
  };
  TestServer s;
  auto c = Introduced(s);
  for (const auto& k : cases) {
    c->Cmd("MAIL FROM:<a@b>");
    c->Cmd("RCPT TO:<c@d>");
    EXPECT_EQ(c->Cmd("DATA"), "354 Go ahead. End your data with <CR><LF>.<CR><LF>");
    c->Send(k.content);
    EXPECT_EQ(c->Reply(), "250 2.0.0 OK: queued") << text::Quote(k.content);
    // The exact delivered bytes are checked through the recorder after each 250 reply.
    EXPECT_TRUE(s.backend.rec.WaitFor("data:" + k.message)) << text::Quote(k.content);
  }
}

TEST(Dialogue, DataSizeLimit) {
  TestServer s;
  auto c = Introduced(s);
  auto send_message = [&](std::size_t size) {
    c->Cmd("MAIL FROM:<a@b>");
    c->Cmd("RCPT TO:<c@d>");
    c->Cmd("DATA");
    // Lines of 1000 bytes with CR LF, cut to the size wanted.
    std::string line(998, 'x');
    // Each full line is 998 bytes plus CR LF, 1000 in all.
    line += "\r\n";
    std::string body;
    while (body.size() + line.size() <= size) body += line;
    // Full lines fill the body while they fit, and 'y' bytes pad it to exactly size. For 1048573
    // that is 1048 lines (1048000 bytes) plus 573 'y'.
    body += std::string(size - body.size(), 'y');
    // The CR LF before "." belongs to the message, so the server counts size + 2 bytes.
    c->Send(body + "\r\n.\r\n");
    return c->Reply();
  };
  // The two bytes of the last CR LF count, so 1,048,573 + 2 is the largest.
  EXPECT_EQ(send_message(1048573), "250 2.0.0 OK: queued");
  EXPECT_EQ(s.backend.rec.Count("data:"), 1);
  // 1048574 + 2 = 1048576 bytes is already refused, even though it equals the advertised SIZE.
  EXPECT_EQ(send_message(1048574), "552 5.3.4 Maximum message size exceeded");
  EXPECT_TRUE(s.backend.rec.WaitFor("dataerr:Maximum message size exceeded"));
  // After a size refusal the session keeps going and accepts commands.
  EXPECT_EQ(c->Cmd("NOOP"), "250 2.0.0 I have successfully done nothing");
  // A 3 MiB body is also read up to its end marker and refused, and the connection stays usable.
  EXPECT_EQ(send_message(3 * 1048576), "552 5.3.4 Maximum message size exceeded");
  EXPECT_EQ(c->Cmd("NOOP"), "250 2.0.0 I have successfully done nothing");
  // Only the first, accepted message reached the backend.
  EXPECT_EQ(s.backend.rec.Count("data:"), 1);
}

TEST(Dialogue, LineLimitInData) {
  TestServer s;
  auto c = Introduced(s);
  c->Cmd("MAIL FROM:<a@b>");
  c->Cmd("RCPT TO:<c@d>");
  c->Cmd("DATA");
  // 1998 bytes plus CR LF makes a 2000-byte line, which is accepted inside DATA.
  c->Send(std::string(1998, 'a') + "\r\n.\r\n");
  EXPECT_EQ(c->Reply(), "250 2.0.0 OK: queued");
  c->Cmd("MAIL FROM:<a@b>");
  c->Cmd("RCPT TO:<c@d>");
  c->Cmd("DATA");
  // 2001 bytes on one line is too long.
  c->Send(std::string(1999, 'a') + "\r\n.\r\n");
  // The failed transaction is answered first, then a second reply announces the close.
  EXPECT_EQ(c->Reply(), "554 5.0.0 Error: transaction failed: smtp: too long a line in input stream");
  EXPECT_EQ(c->Reply(), "500 5.4.0 Too long line, closing connection");
  EXPECT_EQ(c->Line(), "<closed>");
  EXPECT_EQ(s.backend.rec.Count("data:"), 1);
}

TEST(Dialogue, LineLimitOnCommands) {
  TestServer s;
  Client first(s.port);
  first.Reply();
  // The first line may hold one byte more: 1999 bytes and CR LF.
  EXPECT_EQ(first.Cmd("NOOP " + std::string(1994, 'x')), "250 2.0.0 I have successfully done nothing");
  // Later lines may have at most 1998 bytes, 2000 with CR LF.
  EXPECT_EQ(first.Cmd("NOOP " + std::string(1993, 'x')), "250 2.0.0 I have successfully done nothing");
  // The same 2001-byte line that passed first is now refused, and the connection is closed.
  EXPECT_EQ(first.Cmd("NOOP " + std::string(1994, 'x')), "500 5.4.0 Too long line, closing connection");
  EXPECT_EQ(first.Line(), "<closed>");

  Client second(s.port);
  second.Reply();
  // A line that never ends still gets the error once it passes the limit.
  second.Send(std::string(100000, 'z'));
  EXPECT_EQ(second.Reply(), "500 5.4.0 Too long line, closing connection");
}

TEST(Dialogue, Bdat) {
  TestServer s;
  auto c = Introduced(s);
  auto start = [&] {
    c->Cmd("MAIL FROM:<a@b>");
    c->Cmd("RCPT TO:<c@d>");
  };
  start();
  // 4294967296 does not fit in 32 bits and is refused as malformed. "BDAT 0 last" takes LAST in
  // lower case and delivers an empty message.
  RunScript(*c, {
                    {"BDAT", "501 5.5.4 Missing chunk size argument"},
                    {"BDAT 1 LAST x", "501 5.5.4 Too many arguments"},
                    {"BDAT 1 FIRST", "501 5.5.4 Unknown BDAT argument"},
                    {"BDAT x", "501 5.5.4 Malformed size argument"},
                    {"BDAT -1", "501 5.5.4 Malformed size argument"},
                    {"BDAT 4294967296", "501 5.5.4 Malformed size argument"},
                    {"BDAT 0 last", "250 2.0.0 OK: queued"},
                });
  // The empty data event from "BDAT 0 last" matches the bare "data:" prefix.
  EXPECT_TRUE(s.backend.rec.WaitFor("data:"));

  start();
  const std::string long_line(5000, 'L');  // no line limit inside chunks
  // Exactly 5 bytes follow the command line, with no CR LF, and they are the chunk.
  c->Send("BDAT 5\r\nhello");
  EXPECT_EQ(c->Reply(), "250 2.0.0 Continue");
  // Between chunks, only commands that do not start a new transaction are allowed.
  EXPECT_EQ(c->Cmd("MAIL FROM:<a@b>"), "502 5.5.1 MAIL not allowed during message transfer");
  EXPECT_EQ(c->Cmd("RCPT TO:<a@b>"), "502 5.5.1 RCPT not allowed during message transfer");
  EXPECT_EQ(c->Cmd("DATA"), "502 5.5.1 DATA not allowed during message transfer");
  // A 5002-byte chunk, well above the 2000-byte command line limit, is accepted.
  c->Send("BDAT " + std::to_string(long_line.size() + 2) + " LAST\r\n" + long_line + "\r\n");
  EXPECT_EQ(c->Reply(), "250 2.0.0 OK: queued");
  // The chunks are joined in order: the "hello" from the first chunk, then the second.
  EXPECT_TRUE(s.backend.rec.WaitFor("data:hello" + long_line + "\r\n"));

  // RSET aborts a transfer: the message reader fails, nothing is forwarded.
  start();
  c->Send("BDAT 3\r\nabc");
  EXPECT_EQ(c->Reply(), "250 2.0.0 Continue");
  EXPECT_EQ(c->Cmd("RSET"), "250 2.0.0 Session reset");
  EXPECT_TRUE(s.backend.rec.WaitFor("dataerr:smtp: message transmission aborted"));
  // Still 2: the empty message and the hello message. The aborted one adds none.
  EXPECT_EQ(s.backend.rec.Count("data:"), 2);
}

TEST(Dialogue, BdatSizeLimit) {
  TestServer s;
  auto c = Introduced(s);
  c->Cmd("MAIL FROM:<a@b>");
  c->Cmd("RCPT TO:<c@d>");
  // 524288 is half of the 1048576 limit.
  const std::string half(524288, 'h');
  c->Send("BDAT 524288\r\n" + half);
  EXPECT_EQ(c->Reply(), "250 2.0.0 Continue");
  c->Send("BDAT 524288 LAST\r\n" + half);
  EXPECT_EQ(c->Reply(), "250 2.0.0 OK: queued");
  // Through BDAT, a message of exactly 1048576 bytes is accepted.
  EXPECT_TRUE(s.backend.rec.WaitFor("data:" + half + half));

  c->Cmd("MAIL FROM:<a@b>");
  c->Cmd("RCPT TO:<c@d>");
  // One chunk of exactly the limit is still accepted with "Continue".
  c->Send("BDAT 1048576\r\n" + half + half);
  EXPECT_EQ(c->Reply(), "250 2.0.0 Continue");
  // The chunk past the limit is read and dropped; its bytes are not taken as commands.
  c->Send("BDAT 6 LAST\r\nNOOP\r\n");
  // Six more bytes take the total to 1048582, and the transaction ends.
  EXPECT_EQ(c->Reply(), "552 5.3.4 Max message size exceeded");
  EXPECT_TRUE(s.backend.rec.WaitFor("dataerr:smtp: message transmission aborted"));
  // The refusal reset the transaction, so RCPT now lacks a sender.
  EXPECT_EQ(c->Cmd("RCPT TO:<c@d>"), "502 5.5.1 Missing MAIL FROM command.");

  c->Cmd("MAIL FROM:<a@b>");
  c->Cmd("RCPT TO:<c@d>");
  // 4294967295 parses but exceeds the limit, so 552 comes at once, with only "short" sent and the
  // chunk unfinished.
  c->Send("BDAT 4294967295 LAST\r\nshort");
  EXPECT_EQ(c->Reply(), "552 5.3.4 Max message size exceeded");
  // Only the first, accepted message reached the backend.
  EXPECT_EQ(s.backend.rec.Count("data:"), 1);
}

TEST(Dialogue, PipelinedRepliesInOrder) {
  TestServer s;
  Client c(s.port);
  c.Reply();
  // All commands go in one write. "BDAT 4 LAST" takes exactly "abcd", and the "NOOP" right after
  // it is read as the next command.
  c.Send(
      "EHLO relaytest\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nRCPT TO:<e@f>\r\nDATA\r\nline\r\n.\r\n"
      "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nBDAT 4 LAST\r\nabcdNOOP\r\nQUIT\r\n");
  // Eleven replies, one for each command and one for the message ended by ".", in the order sent.
  const std::vector<std::string> want = {
      kEhlo,
      "250 2.0.0 Roger, accepting mail from <a@b>",
      "250 2.0.0 I'll make sure <c@d> gets this",
      "250 2.0.0 I'll make sure <e@f> gets this",
      "354 Go ahead. End your data with <CR><LF>.<CR><LF>",
      "250 2.0.0 OK: queued",
      "250 2.0.0 Roger, accepting mail from <a@b>",
      "250 2.0.0 I'll make sure <c@d> gets this",
      "250 2.0.0 OK: queued",
      "250 2.0.0 I have successfully done nothing",
      "221 2.0.0 Bye",
  };
  for (const auto& w : want) EXPECT_EQ(c.Reply(), w);
  EXPECT_EQ(c.Line(), "<closed>");
  EXPECT_EQ(s.backend.rec.Count("data:"), 2);
}

TEST(Dialogue, DataResultReplies) {
  TestServer s;
  // data_result turns the message text into the transaction outcome, and an empty Error means
  // success.
  s.backend.behaviour.data_result = [](const std::string& msg) -> Error {
    if (msg.starts_with("smtp")) return Error::Make<SMTPError>(451, EnhancedCode{4, 3, 0}, "try later");
    if (msg.starts_with("two")) return Error::New("first\nsecond");
    if (msg.starts_with("fail")) return Error::New("cannot forward message");
    return {};
  };
  auto c = Introduced(s);
  auto send = [&](const std::string& body) {
    c->Cmd("MAIL FROM:<a@b>");
    c->Cmd("RCPT TO:<c@d>");
    c->Cmd("DATA");
    return c->Cmd(body + "\r\n.");
  };
  // An SMTPError keeps its own code and enhanced code.
  EXPECT_EQ(send("smtp"), "451 4.3.0 try later");
  // A plain error becomes 554. Its text is split at '\n' into continuation lines, and the enhanced
  // code appears only on the last line.
  EXPECT_EQ(send("two"), "554-Error: transaction failed: first\n554 5.0.0 second");
  EXPECT_EQ(send("fail"), "554 5.0.0 Error: transaction failed: cannot forward message");
  EXPECT_EQ(send("fine"), "250 2.0.0 OK: queued");
}

TEST(Dialogue, HalfClosedClient) {
  TestServer s;
  {
    Client c(s.port);
    c.Reply();
    // A last line without its line end still counts.
    c.Send("EHLO x\r\nQUIT");
    c.ShutdownWrite();
    EXPECT_TRUE(c.Reply().starts_with("250-Hello x"));
    EXPECT_EQ(c.Reply(), "221 2.0.0 Bye");
  }
  {
    auto c = Introduced(s);
    c->Cmd("MAIL FROM:<a@b>");
    c->Cmd("RCPT TO:<c@d>");
    c->Cmd("DATA");
    c->Send("partial message\r\n");
    // The end of input comes on a read of its own, after the relay has waited for more.
    std::this_thread::sleep_for(50ms);
    c->ShutdownWrite();
    EXPECT_EQ(c->Reply(), "554 5.0.0 Error: transaction failed: unexpected EOF");
    EXPECT_EQ(c->Line(), "<closed>");
  }
  {
    auto c = Introduced(s);
    c->Cmd("MAIL FROM:<a@b>");
    c->Cmd("RCPT TO:<c@d>");
    c->Send("BDAT 100 LAST\r\nonly part");
    c->ShutdownWrite();
    EXPECT_EQ(c->Reply(), "554 5.0.0 Error: transaction failed: unexpected EOF");
    EXPECT_EQ(c->Line(), "<closed>");
  }
  // Both unfinished messages, DATA and BDAT, reach the backend as "dataerr:" events and never as
  // data.
  EXPECT_EQ(s.backend.rec.Count("data:"), 0);
  EXPECT_EQ(s.backend.rec.Count("dataerr:"), 2);
}

TEST(Dialogue, Timeouts) {
  Options o;
  // The 1400ms checks below leave 100ms of margin against this 1500ms limit.
  o.read_timeout = 1500ms;
  TestServer s(o);
  {
    Client c(s.port);
    c.Reply();
    auto t0 = std::chrono::steady_clock::now();
    // The first block sits idle after the greeting, so the read timeout fires.
    EXPECT_EQ(c.Reply(), "421 4.4.2 Idle timeout, bye bye");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1400ms);
    EXPECT_EQ(c.Line(), "<closed>");
  }
  {
    // Content that keeps arriving renews the deadline at every read.
    auto c = Introduced(s);
    c->Cmd("MAIL FROM:<a@b>");
    c->Cmd("RCPT TO:<c@d>");
    c->Cmd("DATA");
    auto t0 = std::chrono::steady_clock::now();
    // Sending every 250ms for 2.5 seconds, longer than the 1.5-second timeout, keeps the message
    // alive.
    while (std::chrono::steady_clock::now() - t0 < 2500ms) {
      c->Send("slow but steady\r\n");
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(c->Cmd("."), "250 2.0.0 OK: queued");
    EXPECT_EQ(c->Cmd("NOOP"), "250 2.0.0 I have successfully done nothing");
  }
  for (const bool chunked : {false, true}) {
    // Silence inside a message ends the connection: what the client sends afterwards,
    // a second transaction here, is never read as commands.
    SCOPED_TRACE(chunked ? "BDAT" : "DATA");
    auto c = Introduced(s);
    c->Cmd("MAIL FROM:<a@b>");
    c->Cmd("RCPT TO:<c@d>");
    if (chunked) c->Send("BDAT 1000 LAST\r\nstart of it\r\n");
    else c->Cmd("DATA");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c->Reply(), "421 4.4.2 Idle timeout, bye bye");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1400ms);
    // TrySend is used because the server may already have closed the socket, making the send fail.
    c->TrySend("MAIL FROM:<x@y>\r\nRCPT TO:<c@d>\r\nDATA\r\nsmuggled\r\n.\r\n");
    EXPECT_EQ(c->Line(), "<closed>");
  }
  // Only the steady message was delivered. The two interrupted messages show up as the two "read
  // tcp" data errors.
  EXPECT_EQ(s.backend.rec.Count("data:slow but steady"), 1);
  EXPECT_EQ(s.backend.rec.Count("data:"), 1);
  EXPECT_TRUE(s.backend.rec.WaitCount("dataerr:read tcp", 2));
}

TEST(Dialogue, AMessageHasATimeLimitOfItsOwn) {
  Options o;
  o.read_timeout = 1500ms;
  // The message limit is shorter than the read timeout, and the loop keeps sending, so only the
  // message limit can end this connection.
  o.max_message_time = 1000ms;
  TestServer s(o);
  auto c = Introduced(s);
  c->Cmd("MAIL FROM:<a@b>");
  c->Cmd("RCPT TO:<c@d>");
  c->Cmd("DATA");
  std::string reply = "<timeout>";
  auto t0 = std::chrono::steady_clock::now();
  // Each pass sends a line and then waits up to 100ms for a reply, where "<timeout>" means none
  // came yet. The 5-second bound stops the loop if no reply ever comes.
  while (reply == "<timeout>" && std::chrono::steady_clock::now() - t0 < 5s) {
    c->TrySend("more\r\n");
    reply = c->Line(100ms);
  }
  EXPECT_EQ(reply, "421 4.4.2 Idle timeout, bye bye");
  // Under 1400ms shows the 1000ms message limit fired, not the 1500ms read timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1400ms);
  EXPECT_EQ(c->Line(), "<closed>");
  EXPECT_EQ(s.backend.rec.Count("data:"), 0);
}

TEST(Dialogue, ClientThatStopsReadingIsDropped) {
  Options o;
  // With a short write timeout and a long read timeout, only a write that cannot finish can end
  // this connection.
  o.write_timeout = 300ms;
  o.read_timeout = 30s;
  TestServer s(o);
  auto c = std::make_unique<Client>(s.port, 4096);
  c->Reply();
  c->Cmd("EHLO test");
  std::string burst;
  // 2000 NOOPs make 12000 bytes per burst. The client never reads the replies, so the server's
  // writes back up.
  for (int i = 0; i < 2000; ++i) burst += "NOOP\r\n";
  // Keep sending until the listener gives up on writing its replies and hangs up.
  auto until = std::chrono::steady_clock::now() + 60s;
  // The zero wait polls for "logout" without blocking. The loop ends on logout, on a failed send,
  // or after 60 seconds.
  while (std::chrono::steady_clock::now() < until && !s.backend.rec.WaitFor("logout", false, 0ms)) {
    if (!c->TrySend(burst)) break;
  }
  EXPECT_TRUE(s.backend.rec.WaitFor("logout"));
}

TEST(Dialogue, FaultInACallbackClosesOnlyThatConnection) {
  TestServer s;
  // An exception in a callback is answered with 421, closes that connection, and is logged as a
  // panic that includes the exception text.
  s.backend.behaviour.on_mail = [] { throw std::runtime_error("boom"); };
  s.backend.behaviour.on_data = [](const std::string& m) -> asio::awaitable<void> {
    if (m.starts_with("explode")) throw std::logic_error("data boom");
    co_return;
  };
  auto c = Introduced(s);
  EXPECT_EQ(c->Cmd("MAIL FROM:<a@b>"), "421 4.0.0 Internal server error");
  EXPECT_EQ(c->Line(), "<closed>");
  EXPECT_TRUE(s.backend.rec.WaitFor("logout"));
  ASSERT_TRUE(s.log->WaitFor("panic serving 127.0.0.1:"));
  auto line = s.log->Lines().at(0);
  EXPECT_NE(line.find(": boom\n"), std::string::npos) << line;

  // With the hook cleared, MAIL works again, so the next fault comes from on_data.
  s.backend.behaviour.on_mail = nullptr;
  auto d = Introduced(s);
  d->Cmd("MAIL FROM:<a@b>");
  d->Cmd("RCPT TO:<c@d>");
  d->Cmd("DATA");
  EXPECT_EQ(d->Cmd("explode\r\n."), "421 4.0.0 Internal server error");
  EXPECT_EQ(d->Line(), "<closed>");
  // Two panic lines are expected by now: one for MAIL and one for the data.
  EXPECT_TRUE(s.log->WaitFor("panic serving", 2));

  // A new connection is still served normally after both faults.
  auto e = Introduced(s);
  EXPECT_EQ(e->Cmd("NOOP"), "250 2.0.0 I have successfully done nothing");
}

TEST(Dialogue, SlowDataDoesNotStallOtherConnections) {
  Options o;
  // All connections share one event loop, so a callback that blocked the loop would stall the fast
  // clients.
  o.threads = 1;  // all connections on one event loop
  TestServer s(o);
  // The flag is shared through a shared_ptr, which keeps it alive for the coroutine copy of the
  // lambda.
  auto released = std::make_shared<std::atomic<bool>>(false);
  s.backend.behaviour.on_data = [released](const std::string& m) -> asio::awaitable<void> {
    // A forward that waits on the network: the coroutine is suspended, the loop goes on.
    asio::steady_timer t(co_await asio::this_coro::executor);
    // The loop waits in 10ms steps until released, and gives up after 2000 steps (20 seconds). It
    // co_awaits each timer, so the loop is free between steps.
    for (int i = 0; m.starts_with("slow") && !*released && i < 2000; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  };
  auto slow = Introduced(s);
  slow->Cmd("MAIL FROM:<a@b>");
  slow->Cmd("RCPT TO:<c@d>");
  slow->Cmd("DATA");
  slow->Send("slow\r\n.\r\n");
  // The slow message has been handed to the backend and its reply is now pending.
  ASSERT_TRUE(s.backend.rec.WaitFor("data:slow\r\n"));

  for (int i = 0; i < 3; ++i) {
    auto fast = Introduced(s);
    fast->Cmd("MAIL FROM:<a@b>");
    fast->Cmd("RCPT TO:<c@d>");
    fast->Cmd("DATA");
    // Each fast transaction completes while the slow one still waits.
    EXPECT_EQ(fast->Cmd("fast\r\n."), "250 2.0.0 OK: queued");
  }
  *released = true;
  // Once released, the slow connection gets its own reply.
  EXPECT_EQ(slow->Reply(), "250 2.0.0 OK: queued");
}

TEST(Dialogue, ConnectionsFillTheFirstLoopUntilItIsBusyAndStayOnTheirThread) {
  Options o;
  o.threads = 2;
  TestServer s(o);
  s.backend.behaviour.on_data = [](const std::string& m) -> asio::awaitable<void> {
    // Holds the loop, as a burst of work would.
    const auto until = std::chrono::steady_clock::now() + 500ms;
    // A busy loop with no co_await keeps the event loop thread occupied for up to 500ms.
    while (m.starts_with("spin") && std::chrono::steady_clock::now() < until) {
    }
    co_return;
  };
  auto sessions_on = [&] {
    // backend.threads is read under backend.mutex and counts the distinct threads that have hosted
    // a session.
    std::lock_guard lock(s.backend.mutex);
    return s.backend.threads.size();
  };
  std::vector<std::unique_ptr<Client>> clients;
  clients.push_back(Introduced(s));
  clients.push_back(Introduced(s));
  EXPECT_EQ(sessions_on(), 1u);  // an idle relay keeps them together

  auto& spinner = *clients[0];
  spinner.Cmd("MAIL FROM:<a@b>");
  spinner.Cmd("RCPT TO:<c@d>");
  spinner.Cmd("DATA");
  spinner.Send("spin\r\n.\r\n");
  ASSERT_TRUE(s.backend.rec.WaitFor("data:spin\r\n"));
  // This third connection is expected on the second loop, while the first one is held by the
  // spinner.
  clients.push_back(Introduced(s));  // accepted once the first loop is free again, and placed on the other
  EXPECT_EQ(spinner.Reply(), "250 2.0.0 OK: queued");
  EXPECT_EQ(sessions_on(), 2u);

  for (auto& c : clients) {
    c->Cmd("MAIL FROM:<a@b>");
    c->Cmd("RCPT TO:<c@d>");
    c->Cmd("DATA");
    EXPECT_EQ(c->Cmd("hello\r\n."), "250 2.0.0 OK: queued");
    EXPECT_EQ(c->Cmd("QUIT"), "221 2.0.0 Bye");
  }
  ASSERT_TRUE(s.backend.rec.WaitCount("logout", 3));
  // No "wrong thread" event is expected: each session's callbacks stayed on the thread where it
  // began.
  EXPECT_EQ(s.backend.rec.Count("wrong thread"), 0);
}

TEST(Dialogue, ConnectionErrorIsLogged) {
  TestServer s;
  Client c(s.port);
  c.Reply();
  c.Reset();
  ASSERT_TRUE(s.log->WaitFor("error handling 127.0.0.1:"));
  auto line = s.log->Lines().at(0);
  // The log line must name the failed read and the peer reset.
  EXPECT_NE(line.find(": read tcp 127.0.0.1:"), std::string::npos) << line;
  EXPECT_NE(line.find("connection reset by peer"), std::string::npos) << line;
}

TEST(Dialogue, CloseEndsOpenConnections) {
  auto s = std::make_unique<TestServer>();
  auto c = Introduced(*s);
  // Destroying the server while a client is connected must close that client's connection.
  s.reset();
  EXPECT_EQ(c->Line(), "<closed>");
}

}  // namespace
}  // namespace brimlet::smtp::server::testing
