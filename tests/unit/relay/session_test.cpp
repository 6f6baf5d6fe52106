/*
 * Tests how a relay session forwards a message body through a Sender. The body is cut into
 * 4000-byte chunks sent in order, forwarding stops at the first failure, and one deadline covers
 * all chunks of a message. With routes, each recipient's target is tried in turn and counted in
 * its own metrics. FakeService stands in for the notification service and records what it took,
 * and BufferReader hands Data a ready body or read error. CapturedLog sends the JSON log to a
 * temporary file so the msg fields can be compared, and RunData drives Data to completion before
 * returning.
 */
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "mail/routes.hpp"
#include "metrics/metrics.hpp"
#include "relay/session.hpp"
#include "smtpd/smtp_error.hpp"

namespace brimlet::smtp::server {
namespace {

using namespace std::chrono_literals;

class BufferReader final : public MessageReader {
 public:
  // Holds either a body or a read error; ReadAll returns a copy each time, so one reader can serve
  // repeated reads.
  explicit BufferReader(Result<std::string> r) : r_(std::move(r)) {}
  Result<std::string> ReadAll() override { return r_; }

 private:
  Result<std::string> r_;
};

// Chunks the fake service took, and the index of the chunk that fails (-1: none).
struct FakeService {
  std::vector<std::string> sent;
  std::vector<std::string> to;  // the URL of each chunk taken
  // Compared with the count of chunks already taken, so fail_at = 1 fails the second chunk. A
  // failed chunk is not recorded, and clearing sent restarts the count.
  int fail_at = -1;
  std::string fail_url;  // every chunk to this URL fails
  std::chrono::milliseconds delay{0};  // each chunk takes this long

  // The lambda captures this, so the FakeService must outlive the backend that holds the sender.
  Sender AsSender() {
    return [this](std::string_view url, std::string_view message,
                  const types::Params&) -> asio::awaitable<Error> {
      if (delay.count() > 0) {
        // Like the HTTP client, a cancelled request ends with an error value, not an exception.
        asio::steady_timer t(co_await asio::this_coro::executor, delay);
        // as_tuple delivers the wait's error code instead of throwing it, so a deadline that
        // cancels the timer lands in the error branch.
        auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return Error::New("request cancelled");
      }
      if (static_cast<int>(sent.size()) == fail_at || url == fail_url) co_return Error::New("boom");
      sent.emplace_back(message);
      to.emplace_back(url);
      co_return Error();
    };
  }
};

// Collects the JSON log lines written meanwhile.
class CapturedLog {
 public:
  // Points the logger at a temporary file. The destructor restores standard output before closing
  // the file, so the logger is never left writing to a closed descriptor.
  CapturedLog() {
    file_ = std::tmpfile();
    log::SetOutputFd(fileno(file_));
  }
  ~CapturedLog() {
    log::SetOutputFd(1);
    std::fclose(file_);
  }
  // Rereads the file from the start, so each call returns every line logged since construction. A
  // message runs from after the 7 characters of "msg":" up to the last quote on the line, and
  // lines are read at most 4095 bytes at a time.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    std::rewind(file_);
    char line[4096];
    while (std::fgets(line, sizeof line, file_)) {
      std::string s(line);
      auto at = s.find("\"msg\":\"");
      if (at != std::string::npos) out.push_back(s.substr(at + 7, s.rfind('"') - at - 7));
    }
    return out;
  }

 private:
  std::FILE* file_;
};

// The reader lives only for this call, which is enough because RunSync does not return until Data
// has finished.
Error RunData(Session& s, Result<std::string> message) {
  BufferReader reader(std::move(message));
  return async::RunSync(s.Data(reader));
}

TEST(RelaySession, ForwardsChunksInOrderAndStopsAtFirstFailure) {
  FakeService svc;
  const Config config{.notificationURL = "x://", .forward_timeout = 10min};
  RelayBackend backend(config, {.send = svc.AsSender()});
  auto s = backend.NewSession("127.0.0.1:1");
  CapturedLog log;
  // 10,000 bytes whose letter runs line up with the 4000-byte cuts: 4000 a, 4000 b, then the 2000
  // c left over.
  const std::string text = std::string(4000, 'a') + std::string(4000, 'b') + std::string(2000, 'c');
  EXPECT_TRUE(RunData(*s, text).ok());
  EXPECT_EQ(svc.sent, (std::vector<std::string>{std::string(4000, 'a'), std::string(4000, 'b'),
                                                std::string(2000, 'c')}));

  svc.sent.clear();
  // With fail_at = 1 the first chunk goes out, the second fails and the third is never tried.
  svc.fail_at = 1;
  // The SMTP error is generic; the service's own reason goes only to the log.
  EXPECT_EQ(RunData(*s, text).text(), "cannot forward message");
  EXPECT_EQ(svc.sent.size(), 1u);

  svc.sent.clear();
  // An empty body forwards nothing and still succeeds.
  EXPECT_TRUE(RunData(*s, std::string{}).ok());
  EXPECT_TRUE(svc.sent.empty());

  // A read error comes back unchanged and is not logged: the log below holds only the line from
  // the failed forward.
  EXPECT_EQ(RunData(*s, Fail("smtp: too long a line in input stream")).text(),
            "smtp: too long a line in input stream");
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Cannot forward message: boom"});
}

TEST(RelaySession, ForwardingPastItsDeadlineFails) {
  FakeService svc;
  // Each chunk waits 300 ms against a 500 ms deadline. For the 12,000-byte message, the first
  // chunk ends at 300 ms and the second is cut at 500 ms.
  svc.delay = 300ms;
  const Config config{.notificationURL = "x://", .forward_timeout = 500ms};
  RelayBackend backend(config, {.send = svc.AsSender()});
  auto s = backend.NewSession("127.0.0.1:1");
  CapturedLog log;
  // One chunk fits in the deadline; the deadline holds for all chunks of a message together.
  EXPECT_TRUE(RunData(*s, "short").ok());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(RunData(*s, std::string(12000, 'x')).text(), "cannot forward message");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 500ms);
  // Finishing the second chunk would take 600 ms, and all three 900 ms.
  EXPECT_LT(took, 900ms) << "the pending chunk is cancelled, not waited for";
  EXPECT_EQ(svc.sent.size(), 2u);  // "short" and the first chunk
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Cannot forward message: forwarding timed out after 500ms"});
}

TEST(RelaySession, ResetClearsEnvelope) {
  FakeService svc;
  const Config config{.notificationURL = "x://", .forward_timeout = 10min};
  RelayBackend backend(config, {.send = svc.AsSender()});
  // Built directly on the backend, without the client address NewSession takes.
  RelaySession s(backend);
  // Three rounds show Reset clears the envelope every time, not just once.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.Mail("a@b", {}).ok());
    ASSERT_TRUE(s.Rcpt("c@d", {}).ok());
    s.Reset();
  }
  EXPECT_TRUE(s.rcpt().empty());
  EXPECT_TRUE(s.from().empty());
}

TEST(RelaySession, RecipientsWithoutARouteAreRefused) {
  auto parsed = mail::Routes::Parse("[[route]]\nmatch = \"alerts\"\nurl = \"a://\"\n", "r.toml");
  ASSERT_TRUE(parsed) << parsed.error().text();
  const Live<mail::Routes> routes(std::make_shared<const mail::Routes>(std::move(*parsed)));
  FakeService svc;
  // Only alerts has a route. With no notification URL, other@lan is refused and left out of the
  // recipients; with one, it falls back to that URL.
  for (std::string defaultURL : {"", "x://"}) {
    const Config config{.notificationURL = defaultURL};
    RelayBackend backend(config, {.send = svc.AsSender(), .routes = &routes});
    RelaySession s(backend);
    EXPECT_TRUE(s.Rcpt("alerts@lan", {}).ok());
    Error err = s.Rcpt("other@lan", {});
    if (!defaultURL.empty()) {
      EXPECT_TRUE(err.ok());
      continue;
    }
    const auto* refusal = err.As<SMTPError>();
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->code, 550);
    // 550 with 5.1.1, as formatted on the wire, ending in CRLF.
    EXPECT_EQ(FormatReply(refusal->code, refusal->enhanced, refusal->message), "550 5.1.1 No route for recipient\r\n");
    EXPECT_EQ(s.rcpt(), std::vector<std::string>{"alerts@lan"});
  }
}

// Targets in the order recipients first chose them; one failing or slow target neither stops the other nor hides its own failure.
TEST(RelaySession, EveryTargetIsTriedAndEachCounts) {
  auto parsed = mail::Routes::Parse(
      "[[route]]\nmatch = \"a\"\nurl = \"a://\"\n[[route]]\nmatch = \"b\"\nurl = \"b://\"\n", "r.toml");
  ASSERT_TRUE(parsed) << parsed.error().text();
  const Live<mail::Routes> routes(std::make_shared<const mail::Routes>(std::move(*parsed)));
  // 17 header bytes plus 5000 make 5017, cut into two chunks of 4000 and 1017, so each target that
  // completes takes two.
  const std::string text = "Subject: disk\r\n\r\n" + std::string(5000, 'x');
  // Recipients b, a, b choose targets b then a, and the repeated b adds none, so the normal order
  // of URLs is b, b, a, a. With a failing, b's chunks still go out; with b failing and tempfail
  // set, a still gets both chunks and the reply becomes 451. At 200 ms per chunk, a 700 ms
  // deadline lets b's two chunks and a's first finish before a's second is cut. A 300 ms deadline
  // cuts b's second chunk so a never starts, and b's chunks_sent line is then followed straight by
  // the next HELP line.
  struct Case {
    std::string fail_url;
    std::chrono::milliseconds delay, timeout;
    bool tempfail;
    std::vector<std::string> to;
    std::string log, reply;  // reply: "" for success, else as the client would read it
    std::vector<std::string> counted;  // lines the metrics must hold
  } cases[] = {
      {"", 0ms, 10min, false, {"b://", "b://", "a://", "a://"}, "", "",
       {"brimlet_messages_forwarded_total{scheme=\"a\"} 1\n", "brimlet_messages_forwarded_total{scheme=\"b\"} 1\n"}},
      {"a://", 0ms, 10min, false, {"b://", "b://"}, "Cannot forward message: boom", "cannot forward message",
       {"brimlet_messages_failed_total{scheme=\"a\"} 1\n", "brimlet_messages_forwarded_total{scheme=\"b\"} 1\n"}},
      {"b://", 0ms, 10min, true, {"a://", "a://"}, "Cannot forward message: boom",
       "451 4.3.0 Cannot forward message now, try again later\r\n",
       {"brimlet_chunks_sent_total{scheme=\"a\"} 2\n", "brimlet_messages_failed_total{scheme=\"b\"} 1\n"}},
      // The deadline holds for the whole message: the target under way is cut off and counted as failed.
      {"", 200ms, 700ms, true, {"b://", "b://", "a://"}, "Cannot forward message: forwarding timed out after 700ms",
       "451 4.3.0 Cannot forward message now, try again later\r\n",
       {"brimlet_messages_forwarded_total{scheme=\"b\"} 1\n", "brimlet_messages_failed_total{scheme=\"a\"} 1\n", "brimlet_chunks_sent_total{scheme=\"a\"} 1\n"}},
      // Cut off in the first target: the forward ends there, the second is never started.
      {"", 200ms, 300ms, false, {"b://"}, "Cannot forward message: forwarding timed out after 300ms", "cannot forward message",
       {"brimlet_messages_failed_total{scheme=\"b\"} 1\n", "brimlet_chunks_sent_total{scheme=\"b\"} 1\n# HELP"}},
  };
  for (const auto& c : cases) {
    FakeService svc;
    svc.fail_url = c.fail_url;
    svc.delay = c.delay;
    metrics::Registry registry;
    // No notificationURL, so every recipient reaches its target through a route.
    const Config config{.forward_timeout = c.timeout, .tempfail = c.tempfail};
    RelayBackend backend(config, {.send = svc.AsSender(), .routes = &routes, .metrics = &registry});
    RelaySession s(backend);
    ASSERT_TRUE(s.Rcpt("<b@lan>", {}).ok());
    ASSERT_TRUE(s.Rcpt("<a@lan>", {}).ok());
    ASSERT_TRUE(s.Rcpt("<b@lan>", {}).ok());
    // Created after the recipients are added, so only lines logged during the forward are caught.
    CapturedLog log;
    Error err = RunData(s, text);
    EXPECT_EQ(svc.to, c.to) << c.log;
    // Errors without a tempfail reply carry plain text and no SMTPError; the others must carry an
    // SMTP reply, whose formatted form is compared.
    if (c.reply.empty() || c.reply == "cannot forward message") {
      EXPECT_EQ(err.text(), c.reply);
      EXPECT_EQ(err.As<SMTPError>(), nullptr);
    } else {
      const auto* r = err.As<SMTPError>();
      ASSERT_NE(r, nullptr) << c.log;
      EXPECT_EQ(FormatReply(r->code, r->enhanced, r->message), c.reply);
    }
    EXPECT_EQ(log.Messages(), c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
    const std::string rendered = registry.Render();
    // The message counts as accepted once, whatever happened to its targets.
    EXPECT_NE(rendered.find("brimlet_messages_accepted_total 1\n"), std::string::npos) << rendered;
    for (const auto& line : c.counted) EXPECT_NE(rendered.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace brimlet::smtp::server
