/*
 * Tests the relay's startup. ParseOptions reads flags in single- or double-dash form, with the
 * value as the next argument or after =, and falls back to BRIMLET_ environment variables. On help
 * or error it returns no config, only an exit status and the text for standard error. Credentials
 * are looked up in a fixed order: the variable itself, a file named by VAR_FILE, then a lower-case
 * file under CREDENTIALS_DIRECTORY, through a Getenv built from a map so no real environment is
 * touched. The file also covers validateAddr, the UTF-8-aware cutting of text into chunks, each
 * duration and count option's limits, and the exact usage text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "relay/session.hpp"
#include "relay/startup.hpp"

using namespace brimlet;
using namespace brimlet::smtp::server;
using namespace std::chrono_literals;

TEST(Options, Forms) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string url, addr, err_prefix;
  };
  const Case cases[] = {
      {{}, 0, "", "127.0.0.1:25", ""},
      {{"-notification-url", "logger://", "--addr", ":2525"}, 0, "logger://", ":2525", ""},
      {{"--notification-url=a=b", "-addr=[::1]:25"}, 0, "a=b", "[::1]:25", ""},
      {{"-addr", ":1", "rest", "-addr", ":2"}, 0, "", ":1", ""},  // parsing stops at the first non-option
      {{"--", "-addr", ":2"}, 0, "", "127.0.0.1:25", ""},
      {{"-h"}, 0, "", "", "Usage of relay:"},
      {{"--help"}, 0, "", "", "Usage of relay:"},
      {{"-x"}, 2, "", "", "flag provided but not defined: -x\nUsage of relay:"},
      {{"-addr"}, 2, "", "", "flag needs an argument: -addr\n"},
      {{"---addr=x"}, 2, "", "", "bad flag syntax: ---addr=x\n"},
  };
  for (const auto& c : cases) {
    auto p = ParseOptions("relay", c.args);
    EXPECT_EQ(p.exit_status, c.status);
    // Without a config, the standard error text must begin with the case's prefix and include the
    // usage lines for -addr and -notification-url.
    if (p.config) {
      EXPECT_EQ(p.config->notificationURL, c.url);
      EXPECT_EQ(p.config->addr, c.addr);
    } else {
      // rfind at position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(p.stderr_text.rfind(c.err_prefix, 0), 0u) << p.stderr_text;
      EXPECT_NE(p.stderr_text.find("SMTP server listening address in host:port format (default \"127.0.0.1:25\")"),
                std::string::npos);
      EXPECT_NE(p.stderr_text.find("Notification url"), std::string::npos);
    }
  }
}

TEST(Options, MailSwitchesFromCommandLineOrEnvironment) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    bool mime, tempfail;
    std::string routes;
  };
  // BRIMLET_MIME, BRIMLET_ROUTES and BRIMLET_TEMPFAIL fill in what no flag sets. 1, true and 0 are
  // read as booleans and an empty value leaves mime off, while maybe and yes are rejected with
  // status 2.
  const Case cases[] = {
      {{}, {}, 0, false, false, ""},
      {{"-mime", "--routes", "r.toml", "--tempfail"}, {}, 0, true, true, "r.toml"},
      {{}, {{"BRIMLET_MIME", "1"}, {"BRIMLET_ROUTES", "e.toml"}, {"BRIMLET_TEMPFAIL", "true"}}, 0, true, true, "e.toml"},
      // The command line wins over the environment, also for switches turned off.
      {{"--mime=false", "--routes=c.toml"}, {{"BRIMLET_MIME", "1"}, {"BRIMLET_ROUTES", "e.toml"}}, 0, false, false, "c.toml"},
      {{}, {{"BRIMLET_TEMPFAIL", "0"}, {"BRIMLET_MIME", ""}}, 0, false, false, ""},
      {{"--tempfail=maybe"}, {}, 2, false, false, ""},
      {{}, {{"BRIMLET_MIME", "yes"}}, 2, false, false, ""},
  };
  for (const auto& c : cases) {
    // The lambda serves the case's map as the environment, returning nothing for names it lacks.
    auto p = ParseOptions("relay", c.args, [&](const std::string& k) -> std::optional<std::string> {
      auto it = c.env.find(k);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    ASSERT_EQ(p.exit_status, c.status) << p.stderr_text;
    if (!p.config) continue;
    EXPECT_EQ(p.config->mime, c.mime);
    EXPECT_EQ(p.config->tempfail, c.tempfail);
    EXPECT_EQ(p.config->routes, c.routes);
  }
}

// Each test gets a directory named by the pid, removed in TearDown.
class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("brimlet-cred-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    // The ofstream is a temporary, closed at the end of the statement, so the file is complete
    // before its path is returned.
    std::ofstream(p) << content;
    return p.string();
  }
  // The map is captured by value, so the Getenv stays valid after the argument is gone.
  static Getenv From(std::map<std::string, std::string> env) {
    return [env](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  }
  Result<std::string> Lookup(std::map<std::string, std::string> env) {
    return readCredential("NOTIFICATION_URL", From(std::move(env)));
  }
  std::filesystem::path dir_;
};

TEST_F(Credentials, LookupOrder) {
  // url.txt is padded with blanks and newlines; notification_url is the name the directory lookup
  // uses for NOTIFICATION_URL.
  std::string file = Write("url.txt", "  \tfile://value\n\n");
  Write("notification_url", "\ndir://value  ");
  std::string dir = dir_.string();

  // A non-empty variable wins over the file and is returned as is, spaces included. An empty one
  // is skipped, and the file's content is trimmed.
  EXPECT_EQ(*Lookup({{"NOTIFICATION_URL", " env://v "}, {"NOTIFICATION_URL_FILE", file}}), " env://v ");
  EXPECT_EQ(*Lookup({{"NOTIFICATION_URL", ""}, {"NOTIFICATION_URL_FILE", file}, {"CREDENTIALS_DIRECTORY", dir}}),
            "file://value");
  // An empty NOTIFICATION_URL_FILE is skipped too, so the directory's notification_url is read and
  // trimmed; a directory path ending in /./ still finds it.
  EXPECT_EQ(*Lookup({{"NOTIFICATION_URL_FILE", ""}, {"CREDENTIALS_DIRECTORY", dir}}), "dir://value");
  EXPECT_EQ(*Lookup({{"CREDENTIALS_DIRECTORY", dir + "/./"}}), "dir://value");

  // An unreadable file is an error and the directory is not consulted.
  auto missing = Lookup({{"NOTIFICATION_URL_FILE", dir + "/nope"}, {"CREDENTIALS_DIRECTORY", dir}});
  // A named file that cannot be read ends the lookup with an error naming it, even though the
  // directory holds a value.
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("nope"), std::string::npos);

  // A directory path without the file and an empty environment give the same not-found error.
  auto none = Lookup({{"CREDENTIALS_DIRECTORY", dir + "/empty-dir"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "credential NOTIFICATION_URL not found");
  EXPECT_EQ(Lookup({}).error().text(), "credential NOTIFICATION_URL not found");

  // A file of only whitespace trims to an empty value, which is a success, not a not-found.
  std::string blank = Write("blank", " \n\t ");
  auto b = Lookup({{"NOTIFICATION_URL_FILE", blank}});
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "");
}

TEST_F(Credentials, SourceSaysWhereTheValueWasFound) {
  std::string file = Write("url.txt", " f://v\n");
  Write("notification_url", "d://v");
  std::string dir = dir_.string();
  struct Case {
    std::map<std::string, std::string> env;
    std::string value, source;
  };
  const Case cases[] = {
      {{{"NOTIFICATION_URL", "e://v"}, {"NOTIFICATION_URL_FILE", file}}, "e://v", "NOTIFICATION_URL"},
      {{{"NOTIFICATION_URL_FILE", file}, {"CREDENTIALS_DIRECTORY", dir}}, "f://v",
       "file " + file + " (NOTIFICATION_URL_FILE)"},
      {{{"CREDENTIALS_DIRECTORY", dir + "/"}}, "d://v", "file " + dir + "/notification_url (CREDENTIALS_DIRECTORY)"},
  };
  for (const auto& c : cases) {
    // findCredential returns a Result holding an optional value. Its source names either the
    // variable, or the file and the variable that led to it.
    auto found = findCredential("NOTIFICATION_URL", From(c.env));
    // Each case must both succeed and hold a value.
    ASSERT_TRUE(found && *found) << c.source;
    EXPECT_EQ((*found)->value, c.value);
    EXPECT_EQ((*found)->source, c.source);
  }
  // Nothing found is no error; an unreadable file is, naming the file and why.
  auto none = findCredential("NOTIFICATION_URL", From({{"CREDENTIALS_DIRECTORY", dir + "/none"}}));
  // Nothing found is a success holding an empty optional, unlike readCredential, which reports it
  // as an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto unreadable = findCredential("NOTIFICATION_URL", From({{"NOTIFICATION_URL_FILE", dir + "/nope"}}));
  ASSERT_FALSE(unreadable);
  // The error reads open, the path, then the system's text for the failure.
  EXPECT_EQ(unreadable.error().text(), "open " + dir + "/nope: No such file or directory");
}

TEST(ValidateAddr, HostPortRules) {
  // An empty host, a bracketed IPv6 host and a service name as port all pass. A missing port
  // fails, and so does an unbracketed IPv6 address, whose colons cannot be told from the port
  // separator.
  EXPECT_TRUE(validateAddr(":2525").ok());
  EXPECT_TRUE(validateAddr("[::1]:2525").ok());
  EXPECT_TRUE(validateAddr("localhost:smtp").ok());
  EXPECT_EQ(validateAddr("localhost").text(), "invalid address: address localhost: missing port in address");
  EXPECT_FALSE(validateAddr("::1:25").ok());
}

TEST(Chunks, Boundaries) {
  // sizes returns the chunk lengths and checks that joining the chunks gives back the text, so no
  // byte is lost or repeated.
  auto sizes = [](std::string_view text) {
    std::vector<std::size_t> out;
    std::string joined;
    for (auto c : mail::splitStringIntoChunks(text)) {
      out.push_back(c.size());
      joined += c;
    }
    EXPECT_EQ(joined, text);
    return out;
  };
  using V = std::vector<std::size_t>;
  // Chunks hold at most 4000 bytes: empty text gives none, 4001 bytes give 4000 and 1, and 10000
  // give 4000, 4000 and 2000.
  EXPECT_EQ(sizes(""), V{});
  EXPECT_EQ(sizes(std::string(4000, 'a')), V{4000});
  EXPECT_EQ(sizes(std::string(4001, 'a')), (V{4000, 1}));
  EXPECT_EQ(sizes(std::string(10000, 'a')), (V{4000, 4000, 2000}));
  // A three-byte character at 3999..4001 moves to the second chunk whole.
  std::string euro = std::string(3999, 'a') + "\xe2\x82\xac" + "b";
  // The cut backs up to 3999 so the character is not split; the second chunk holds its 3 bytes
  // plus b.
  EXPECT_EQ(sizes(euro), (V{3999, 4}));
  // A four-byte character ending exactly at 4000 stays.
  EXPECT_EQ(sizes(std::string(3996, 'a') + "\xf0\x9f\x98\x80" + "z"), (V{4000, 1}));
  // Invalid UTF-8: a run of continuation bytes stops the cut at 3995.
  std::string cont = std::string(3990, 'a') + std::string(20, '\x80');
  // 3990 + 20 = 4010 bytes, cut into 3995 and 15.
  EXPECT_EQ(sizes(cont), (V{3995, 15}));
}

TEST(Options, ForwardTimeoutOption) {
  // Durations take units such as 2s or 1h30m (90 minutes), with a default of 10 minutes. A bare
  // number, zero and a negative value exit 2, with an error naming the flag with one dash.
  auto p = ParseOptions("relay", {"--forward-timeout", "2s"});
  ASSERT_TRUE(p.config);
  EXPECT_EQ(p.config->forward_timeout, 2s);
  EXPECT_EQ(ParseOptions("relay", {}).config->forward_timeout, 10min);
  EXPECT_EQ(ParseOptions("relay", {"-forward-timeout=1h30m"}).config->forward_timeout, 90min);

  for (std::string bad : {"abc", "10", "0", "-1s"}) {
    auto r = ParseOptions("relay", {"--forward-timeout", bad});
    EXPECT_EQ(r.exit_status, 2) << bad;
    EXPECT_TRUE(r.stderr_text.starts_with("invalid value \"" + bad + "\" for flag -forward-timeout: ")) << r.stderr_text;
  }
  const std::string usage = ParseOptions("relay", {"-h"}).stderr_text;
  // The usage lists flags alphabetically with one dash, a type word for non-boolean flags, and the
  // description on a tab-indented line, then the environment variable and any default. Flags whose
  // default is zero or empty, such as -coalesce, -drain and -notification-url, show none.
  EXPECT_EQ(usage,
            "Usage of relay:\n"
            "  -addr string\n"
            "    \tSMTP server listening address in host:port format (default \"127.0.0.1:25\")\n"
            "  -allow string\n"
            "    \tNetworks whose clients are served, as CIDR[,CIDR...]; others are refused at connect\n"
      "  -attachments\n"
      "    \tForward attachments and inline images as files to the services that take them (turns on -mime) "
      "(env BRIMLET_ATTACHMENTS)\n"
            "  -coalesce duration\n"
            "    \tMessages to one target within this long of the first go out as one notification, answered once "
            "it is sent or stored (at most 10m) (env BRIMLET_COALESCE)\n"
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
            "  -pace\n"
            "    \tKeep requests to each target within its service's rate (or the URL's pace=N/PERIOD); wait and "
            "retry when a service answers 429 (env BRIMLET_PACE)\n"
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

TEST(Options, MaxChunksOption) {
  // The default is 10. A flag sets it, BRIMLET_MAX_CHUNKS fills in without one, and the flag wins
  // over the variable; zero, negative and non-numeric values exit 2.
  EXPECT_EQ(ParseOptions("relay", {}).config->max_chunks, 10);
  EXPECT_EQ(ParseOptions("relay", {"--max-chunks", "3"}).config->max_chunks, 3);
  auto env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "BRIMLET_MAX_CHUNKS") return "4";
    return std::nullopt;
  };
  EXPECT_EQ(ParseOptions("relay", {}, env).config->max_chunks, 4);
  EXPECT_EQ(ParseOptions("relay", {"-max-chunks=2"}, env).config->max_chunks, 2);
  for (std::string bad : {"0", "-1", "x"}) {
    auto r = ParseOptions("relay", {"--max-chunks", bad});
    EXPECT_EQ(r.exit_status, 2) << bad;
    EXPECT_TRUE(r.stderr_text.starts_with("invalid value \"" + bad + "\" for flag -max-chunks: ")) << r.stderr_text;
  }
}

TEST(Options, AttachmentsTurnOnMime) {
  // Without -attachments both switches stay off; set by the flag or by BRIMLET_ATTACHMENTS, it
  // turns mime on too.
  auto none = ParseOptions("relay", {});
  EXPECT_FALSE(none.config->attachments);
  EXPECT_FALSE(none.config->mime);
  for (const auto& p : {ParseOptions("relay", {"--attachments"}),
                        ParseOptions("relay", {}, [](const std::string& name) -> std::optional<std::string> {
                          if (name == "BRIMLET_ATTACHMENTS") return "1";
                          return std::nullopt;
                        })}) {
    ASSERT_TRUE(p.config) << p.stderr_text;
    EXPECT_TRUE(p.config->attachments);
    EXPECT_TRUE(p.config->mime);
  }
}

TEST(Options, CoalesceOption) {
  // Coalescing is off (0s) by default and may be set up to 10 minutes. 10m1s and 1h pass the
  // limit, and 0s, though it is the default, is refused when given, as is a word.
  EXPECT_EQ(ParseOptions("relay", {}).config->coalesce, 0s);
  EXPECT_EQ(ParseOptions("relay", {"--coalesce", "30s"}).config->coalesce, 30s);
  EXPECT_EQ(ParseOptions("relay", {"--coalesce", "10m"}).config->coalesce, 10min);
  auto env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "BRIMLET_COALESCE") return "1m";
    return std::nullopt;
  };
  EXPECT_EQ(ParseOptions("relay", {}, env).config->coalesce, 1min);
  for (std::string bad : {"10m1s", "1h", "0s", "x"}) {
    auto r = ParseOptions("relay", {"--coalesce", bad});
    EXPECT_EQ(r.exit_status, 2) << bad;
    EXPECT_TRUE(r.stderr_text.starts_with("invalid value \"" + bad + "\" for flag -coalesce: ")) << r.stderr_text;
  }
}

TEST(Options, DrainAndMetricsOptions) {
  // drain defaults to 0s and metrics-addr to empty. A given drain must be a positive duration, so
  // 0s, a word and -5s all exit 2.
  auto none = ParseOptions("relay", {});
  EXPECT_EQ(none.config->drain, 0s);
  EXPECT_EQ(none.config->metrics_addr, "");
  // Both flag forms appear here: the value as the next argument and after =.
  auto p = ParseOptions("relay", {"--drain", "30s", "-metrics-addr=127.0.0.1:9090"});
  ASSERT_TRUE(p.config);
  EXPECT_EQ(p.config->drain, 30s);
  EXPECT_EQ(p.config->metrics_addr, "127.0.0.1:9090");
  for (std::string bad : {"0s", "soon", "-5s"}) {
    auto r = ParseOptions("relay", {"--drain", bad});
    EXPECT_EQ(r.exit_status, 2) << bad;
    EXPECT_TRUE(r.stderr_text.starts_with("invalid value \"" + bad + "\" for flag -drain: ")) << r.stderr_text;
  }
}
