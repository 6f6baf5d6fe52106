/*
 * Tests the durable spool. Stored messages name their targets by reference, which ResolveTargets
 * turns into the URLs of the current start, and the spool options parse with their defaults. A
 * running Spooler delivers what it keeps, cuts readable mail as the direct path does, retries
 * failed chunks alone, and refuses mail that would overflow its size limit. Fixture owns a
 * temporary spool directory, a live routes table and a recording sender; its Keep plans and stores
 * a message from an io_context of its own, the way a session would. Deliveries happen apart from
 * the test thread, so the tests poll with Eventually and read the records under the mutex.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <filesystem>
#include <future>
#include <mutex>
#include <set>

#include "smtpd/smtp_error.hpp"
#include "mail/readable.hpp"
#include "relay/spooler.hpp"
#include "base/text.hpp"
#include "peers/files.hpp"

#include "dispatch/send.hpp"
#include "relay/startup.hpp"

namespace brimlet::smtp::server {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result, so the text must be valid routes.
mail::Routes Parse(std::string_view text) { return std::move(*mail::Routes::Parse(text, "routes.toml")); }

TEST(Spooler, TargetsResolveToTheURLsOfThisStart) {
  const Live<mail::Routes> routes(std::make_shared<const mail::Routes>(Parse(
      "[[route]]\nmatch = \"alerts@*\"\nurl = \"logger://alerts\"\n"
      "[[route]]\nmatch = \"ops\"\nurl = \"logger://ops\"\n"
      "[[route]]\nfrom = \"nas\"\nurls = [\"logger://nas\", \"logger://nas2\"]\n")));
  struct Case {
    std::string defaultURL;
    const Live<mail::Routes>* routes;
    std::string target;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"logger://default", &routes, "default", "logger://default"},
      {"logger://default", &routes, "route:alerts@*", "logger://alerts"},
      {"logger://default", &routes, "route:ops", "logger://ops"},
      {"logger://default", &routes, "route:|from=nas|subject=#1", "logger://nas2"},
      {"logger://default", &routes, "route:gone", std::nullopt},     // the route was removed since
      {"logger://default", nullptr, "route:ops", std::nullopt},       // routes were turned off
      {"", &routes, "default", std::nullopt},                         // routes only, no notification URL
      {"logger://default", &routes, "logger://default", std::nullopt},  // never a URL as reference
  };
  for (const auto& c : cases) {
    // ResolveTargets returns a resolver, called here once per reference; only the URL of its
    // result is compared.
    auto target = ResolveTargets(c.defaultURL, {}, c.routes)(c.target);
    EXPECT_EQ(target ? std::optional(target->url) : std::nullopt, c.url) << c.target;
  }
}

TEST(Spooler, Options) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string dir;
    std::chrono::nanoseconds maxAge, retry;
    std::int64_t maxBytes;
  };
  // The defaults are no spool directory, a 72h age, a 30s first retry and 1073741824 bytes (1
  // GiB), and a flag beats BRIMLET_SPOOL. Each of these exits with status 2: a zero size, a size
  // with a suffix, an age without a unit and a negative retry.
  const Case cases[] = {
      {{}, {}, 0, "", 72h, 30s, 1073741824},
      {{}, {{"BRIMLET_SPOOL", "/var/spool/b"}}, 0, "/var/spool/b", 72h, 30s, 1073741824},
      {{"--spool", "/a", "--spool-max-age", "1h", "--spool-max-bytes", "4096", "--spool-retry", "1s"},
       {{"BRIMLET_SPOOL", "/b"}}, 0, "/a", 1h, 1s, 4096},
      {{"--spool-max-bytes", "0"}, {}, 2, "", 0s, 0s, 0},
      {{"--spool-max-bytes", "1k"}, {}, 2, "", 0s, 0s, 0},
      {{"--spool-max-age", "3"}, {}, 2, "", 0s, 0s, 0},
      {{"--spool-retry", "-1s"}, {}, 2, "", 0s, 0s, 0},
  };
  for (const auto& c : cases) {
    auto p = ParseOptions("relay", c.args, [&](const std::string& k) -> std::optional<std::string> {
      auto it = c.env.find(k);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    ASSERT_EQ(p.exit_status, c.status) << p.stderr_text;
    if (c.status != 0) continue;
    EXPECT_EQ(p.config->spool.dir, c.dir);
    EXPECT_EQ(p.config->spool.maxAge, c.maxAge);
    EXPECT_EQ(p.config->spool.firstRetry, c.retry);
    EXPECT_EQ(p.config->spool.maxBytes, c.maxBytes);
  }
}

// Routes as the relay holds them: each knowing what its target takes.
mail::Routes Described(mail::Routes routes) {
  // TakesOf is handed to each route so it records what its target takes.
  routes.Describe(&TakesOf);
  return routes;
}

struct Fixture {
  // The pid and a random number keep directories of concurrent runs apart; the destructor removes
  // the directory.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("spooler-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
  std::mutex mu;
  std::vector<std::string> sent;  // "url|title|chunk", then "|name:type:bytes" per file
  // One route sends alerts to a generic URL whose title template is the subject.
  Live<mail::Routes> live{std::make_shared<const mail::Routes>(Described(Parse(
      "[[route]]\nmatch = \"alerts\"\nurl = \"generic://127.0.0.1:9/alerts?template=json\"\ntitle = \"{{.subject}}\"\n")))};
  // Must be declared before options, whose routes pointer is taken from this snapshot during
  // member initialisation.
  std::shared_ptr<const mail::Routes> routes = live.Get();
  bool failing = false;  // every send fails
  // calls counts every send while failing is false, failed ones included, so failOn = {0, 2} names
  // the first and third attempts.
  std::set<int> failOn;   // the sends that fail, counted from 0
  int calls = 0;
  mail::Options options{.routes = routes.get(), .defaultURL = "logger://default"};
  Config config;

  ~Fixture() { std::filesystem::remove_all(dir); }

  std::unique_ptr<Spooler> Start(std::int64_t maxBytes) {
    config.spool.dir = dir.string();
    config.spool.maxBytes = maxBytes;
    // Targets resolve through live rather than the snapshot. The sender records under mu because
    // deliveries run while the test thread polls.
    auto started = Spooler::Start(config, ResolveTargets("logger://default", options.defaultTakes, &live),
                                  [this](std::string url, std::string chunk, types::Params p) -> asio::awaitable<Error> {
                                    std::lock_guard lock(mu);
                                    if (failing || failOn.contains(calls++)) co_return Error::New("response status code 503");
                                    std::string files;
                                    for (const auto& file : p.files) files += "|" + file.name + ":" + file.type + ":" + std::string(file.bytes());
                                    sent.push_back(url + "|" + p.Title().value_or("") + "|" + chunk + files);
                                    co_return Error{};
                                  });
    EXPECT_TRUE(started) << started.error().text();
    return std::move(*started);
  }

  // Keeps one message the way a session does, from a loop of its own.
  Error Keep(Spooler& spooler, std::vector<std::string> rcpt, std::string raw) {
    // Plan picks the targets for the recipients. io.run returns once Keep has stored or refused
    // the message, and the future yields its Error.
    asio::io_context io;
    auto planned = mail::Plan(options, "<dev@example.org>", rcpt, raw);
    auto done = asio::co_spawn(io, spooler.Keep("<dev@example.org>", rcpt, std::move(planned), raw), asio::use_future);
    io.run();
    return done.get();
  }

  std::size_t Sent() {
    std::lock_guard lock(mu);
    return sent.size();
  }
};

bool Eventually(const std::function<bool()>& done) {
  // Up to 500 polls 10 ms apart, about five seconds, then one last check.
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(Spooler, KeepsUnderTheReferenceAndDeliversToTheResolvedURL) {
  Fixture f;
  auto spooler = f.Start(1 << 20);
  // alerts@x matches the route and someone@x falls to the default, so there are two deliveries;
  // their order is not fixed, hence the sort.
  ASSERT_TRUE(f.Keep(*spooler, {"<alerts@x>", "<someone@x>"}, "Subject: disk\r\n\r\nfull\r\n").ok());
  ASSERT_TRUE(Eventually([&] { return f.Sent() >= 2 && spooler->spool().depth() == 0; }));
  std::vector<std::string> sent;
  {
    std::lock_guard lock(f.mu);
    sent = f.sent;
  }
  std::sort(sent.begin(), sent.end());
  // The route's title survives the spool and goes out as the title parameter.
  EXPECT_EQ(sent, (std::vector<std::string>{"generic://127.0.0.1:9/alerts?template=json|disk|Subject: disk\r\n\r\nfull\r\n",
                                            "logger://default||Subject: disk\r\n\r\nfull\r\n"}));
}

TEST(Spooler, ReadableMailIsCutAsWithoutTheSpool) {
  Fixture f;
  f.options.mime = true;
  f.options.maxChunks = 2;
  auto spooler = f.Start(1 << 20);
  std::string body;
  for (int i = 0; i < 600; ++i) body += fmt::format("line {:03} of the report\r\n", i);
  ASSERT_TRUE(f.Keep(*spooler, {"<someone@x>"}, "Subject: report\r\n\r\n" + body).ok());
  ASSERT_TRUE(Eventually([&] { return f.Sent() >= 2 && spooler->spool().depth() == 0; }));
  // The expectation is built the way the direct path builds it: subject, a blank line and the
  // readable text, cut into at most two chunks.
  std::string text = "report\n\n" + mail::MakeReadable("Subject: report\r\n\r\n" + body)->text;
  std::vector<std::string> expected;
  for (auto chunk : mail::Chunks(text, 2)) expected.push_back("logger://default||" + std::string(chunk));
  std::lock_guard lock(f.mu);
  EXPECT_EQ(f.sent, expected);
  // 600 lines hold more text than two chunks, so the last one ends with the count of bytes left
  // out.
  EXPECT_TRUE(f.sent.back().ends_with(" more bytes not sent]"));
}

TEST(Spooler, FilesAreDecodedAgainAtDeliveryAndResentOnlyWithTheirChunk) {
  Fixture f;
  f.options.mime = f.options.attachments = true;
  f.options.defaultTakes = {.title = true, .files = true};
  f.options.maxChunks = 3;
  // A 50 ms first retry keeps both retries well inside Eventually's five seconds.
  f.config.spool.firstRetry = 50ms;
  // Attempt 0 (the first chunk) fails and attempt 1 resends it; attempt 2 (the second chunk) fails
  // and attempt 3 resends it, so exactly two records remain.
  f.failOn = {0, 2};  // the chunk with the file, then the second chunk, fail once each
  auto spooler = f.Start(1 << 20);
  const std::string raw = testpeers::CameraMail();
  const std::string text = std::string(3000, 'a') + "\r\n" + std::string(2000, 'b');
  // The camera mail's body text is replaced by 3000 a, CRLF and 2000 b; the first chunk ends at
  // the line break, which arrives as \n.
  const std::string mail = text::Join(text::Split(raw, "Motion on camera 2"), text);
  ASSERT_TRUE(f.Keep(*spooler, {"<someone@x>"}, mail).ok());
  ASSERT_TRUE(Eventually([&] { return f.Sent() >= 2 && spooler->spool().depth() == 0; }));
  std::lock_guard lock(f.mu);
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_TRUE(f.sent[0] == "logger://default|Motion detected|" + std::string(3000, 'a') + "\n" +
                              "|snapshot.jpg:image/jpeg:" + testpeers::kJPEG);
  EXPECT_TRUE(f.sent[1] == "logger://default|Motion detected|" + std::string(2000, 'b'));
}

TEST(Spooler, RefusesWhatDoesNotFitAndKeepsServing) {
  Fixture f;
  f.failing = true;  // nothing leaves the spool
  // failing keeps every message in the spool, so usage only grows against the 200-byte limit.
  auto spooler = f.Start(200);
  // Each message counts its text, sender and recipient: 100 + 17 + 12 bytes.
  ASSERT_TRUE(f.Keep(*spooler, {"<someone@x>"}, std::string(100, 'a')).ok());
  struct Case {
    std::size_t size;
    int code;  // 0: kept
  };
  // After the first 129 bytes, 71 remain. 1000 and 100 (129 with overhead) do not fit, but 40 (69)
  // does, leaving 2, so even 1 byte (30) is refused.
  for (const Case& c : {Case{1000, 452}, Case{100, 452}, Case{40, 0}, Case{1, 452}}) {
    Error err = f.Keep(*spooler, {"<someone@x>"}, std::string(c.size, 'b'));
    if (c.code == 0) {
      EXPECT_TRUE(err.ok()) << err.text();
    } else {
      ASSERT_FALSE(err.ok());
      const auto* reply = err.As<SMTPError>();
      ASSERT_NE(reply, nullptr);
      EXPECT_EQ(reply->code, c.code);
      // A full spool answers 452 4.3.1, a temporary failure the client may retry.
      EXPECT_EQ(FormatReply(reply->code, reply->enhanced, reply->message), "452 4.3.1 Insufficient system storage\r\n");
    }
  }
}

}  // namespace
}  // namespace brimlet::smtp::server
