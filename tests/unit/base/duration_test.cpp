#include <gtest/gtest.h>

#include "base/duration.hpp"
#include "relay/startup.hpp"

namespace brimlet::smtp::server {
namespace {

using namespace std::chrono_literals;

TEST(Duration, ParseAndFormat) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds value;
    std::string shown;
  };
  const Case cases[] = {
      {"2s", 2s, "2s"},
      {"10m", 10min, "10m0s"},
      {"1h30m", 90min, "1h30m0s"},
      {"1.5h", 90min, "1h30m0s"},
      {"90s", 90s, "1m30s"},
      {"300ms", 300ms, "300ms"},
      {"1.5s", 1500ms, "1.5s"},
      {"2h45m30.25s", 2h + 45min + 30250ms, "2h45m30.25s"},
      {"250us", 250us, "250\xC2\xB5s"},
      {"250\xC2\xB5s", 250us, "250\xC2\xB5s"},
      {"42ns", 42ns, "42ns"},
      {".5m", 30s, "30s"},
      {"0", 0s, "0s"},
      {"-3s", -3s, "-3s"},
      {"+3s", 3s, "3s"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().text();
    EXPECT_EQ(*d, c.value) << c.text;
    EXPECT_EQ(FormatDuration(*d), c.shown) << c.text;
  }
}

TEST(Duration, Refused) {
  EXPECT_EQ(ParseDuration("abc").error().text(), "time: invalid duration \"abc\"");
  EXPECT_EQ(ParseDuration("10").error().text(), "time: missing unit in duration \"10\"");
  EXPECT_EQ(ParseDuration("3x").error().text(), "time: unknown unit \"x\" in duration \"3x\"");
  for (std::string bad : {"", "s", ".s", "1..2s", "-", "1s2", "99999999999h"}) EXPECT_FALSE(ParseDuration(bad)) << bad;
}

TEST(Duration, ForwardTimeoutOption) {
  auto p = ParseOptions("relay", {"--forward-timeout", "2s"});
  ASSERT_TRUE(p.settings);
  EXPECT_EQ(p.settings->forward_timeout, 2s);
  EXPECT_EQ(ParseOptions("relay", {}).settings->forward_timeout, 10min);
  EXPECT_EQ(ParseOptions("relay", {"-forward-timeout=1h30m"}).settings->forward_timeout, 90min);

  for (std::string bad : {"abc", "10", "0", "-1s"}) {
    auto r = ParseOptions("relay", {"--forward-timeout", bad});
    EXPECT_EQ(r.exit_status, 2) << bad;
    EXPECT_TRUE(r.stderr_text.starts_with("invalid value \"" + bad + "\" for flag -forward-timeout: ")) << r.stderr_text;
  }
  const std::string usage = ParseOptions("relay", {"-h"}).stderr_text;
  EXPECT_EQ(usage,
            "Usage of relay:\n"
            "  -addr string\n"
            "    \tSMTP server listening address in host:port format (default \"127.0.0.1:25\")\n"
            "  -allow string\n"
            "    \tNetworks whose clients are served, as CIDR[,CIDR...]; others are refused at connect\n"
            "  -drain duration\n"
            "    \tOn SIGTERM or SIGINT, stop accepting, let open connections finish for up to this long, "
            "then exit 0\n"
            "  -forward-timeout duration\n"
            "    \tTime limit for forwarding one message (default 10m0s)\n"
            "  -log-messages\n"
            "    \tLog one line per message outcome: delivered, failed, refused and, with the spool, stored "
            "(env BRIMLET_LOG_MESSAGES)\n"
            "  -max-chunks int\n"
            "    \tWith -mime, the most chunks one message is sent in; the last says how much was left out "
            "(env BRIMLET_MAX_CHUNKS) (default 10)\n"
            "  -max-message-size int\n"
            "    \tLargest message accepted, in bytes (env BRIMLET_MAX_MESSAGE_SIZE) (default 1048576)\n"
            "  -metrics-addr string\n"
            "    \tServe /metrics and /healthz over HTTP at this host:port\n"
            "  -mime\n"
            "    \tForward the readable text of MIME mail, with the subject as title (env BRIMLET_MIME)\n"
            "  -notification-url string\n"
            "    \tNotification url\n"
            "  -routes string\n"
            "    \tFile of routes from recipients to notification urls (env BRIMLET_ROUTES)\n"
            "  -spool string\n"
            "    \tDirectory of the durable spool: a message is answered once stored, then delivered with retries"
            " (env BRIMLET_SPOOL)\n"
            "  -spool-max-age duration\n"
            "    \tHow long a spooled message is retried before it is dropped (default 72h0m0s)\n"
            "  -spool-max-bytes int\n"
            "    \tSize limit of the spool; when it is full, messages are refused with 452 (default 1073741824)\n"
            "  -spool-retry duration\n"
            "    \tFirst wait before a failed spooled delivery is retried; it doubles up to 30m (default 30s)\n"
            "  -tempfail\n"
            "    \tAnswer a failed forward with 451 (try again later) instead of 554 (env BRIMLET_TEMPFAIL)\n"
            "  -tls-addr string\n"
            "    \tSecond listening address in host:port format, speaking TLS from the start\n"
            "  -tls-cert string\n"
            "    \tTLS certificate chain file (PEM); STARTTLS is offered when given, reloaded on SIGHUP\n"
            "  -tls-key string\n"
            "    \tTLS private key file (PEM)\n"
            "  -users string\n"
            "    \tUsers file of name:hash lines (crypt(3) hashes); mail is taken only after a login\n"
            "  -version\n"
            "    \tPrint the version and exit\n");
}

TEST(Duration, MaxChunksOption) {
  EXPECT_EQ(ParseOptions("relay", {}).settings->max_chunks, 10);
  EXPECT_EQ(ParseOptions("relay", {"--max-chunks", "3"}).settings->max_chunks, 3);
  auto env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "BRIMLET_MAX_CHUNKS") return "4";
    return std::nullopt;
  };
  EXPECT_EQ(ParseOptions("relay", {}, env).settings->max_chunks, 4);
  EXPECT_EQ(ParseOptions("relay", {"-max-chunks=2"}, env).settings->max_chunks, 2);
  for (std::string bad : {"0", "-1", "x"}) {
    auto r = ParseOptions("relay", {"--max-chunks", bad});
    EXPECT_EQ(r.exit_status, 2) << bad;
    EXPECT_TRUE(r.stderr_text.starts_with("invalid value \"" + bad + "\" for flag -max-chunks: ")) << r.stderr_text;
  }
}

TEST(Duration, DrainAndMetricsOptions) {
  auto none = ParseOptions("relay", {});
  EXPECT_EQ(none.settings->drain, 0s);
  EXPECT_EQ(none.settings->metrics_addr, "");
  auto p = ParseOptions("relay", {"--drain", "30s", "-metrics-addr=127.0.0.1:9090"});
  ASSERT_TRUE(p.settings);
  EXPECT_EQ(p.settings->drain, 30s);
  EXPECT_EQ(p.settings->metrics_addr, "127.0.0.1:9090");
  for (std::string bad : {"0s", "soon", "-5s"}) {
    auto r = ParseOptions("relay", {"--drain", bad});
    EXPECT_EQ(r.exit_status, 2) << bad;
    EXPECT_TRUE(r.stderr_text.starts_with("invalid value \"" + bad + "\" for flag -drain: ")) << r.stderr_text;
  }
}

}  // namespace
}  // namespace brimlet::smtp::server
