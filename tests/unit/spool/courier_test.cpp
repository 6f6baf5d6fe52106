#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <sqlite3.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "base/async.hpp"
#include "base/text.hpp"
#include "mail/delivery.hpp"
#include "spool/courier.hpp"

namespace brimlet::spool {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("courier-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
  std::unique_ptr<Spool> spool;
  asio::io_context io;
  std::vector<std::string> sent;  // "url|chunk"
  std::map<std::string, int> failuresLeft;  // by url
  std::chrono::milliseconds chunkTime{0};    // how long each send takes

  Fixture() { spool = std::move(*Spool::Open(dir.string())); }
  ~Fixture() {
    spool.reset();
    std::filesystem::remove_all(dir);
  }
  void Add(std::string target, std::string text, std::int64_t arrival = NowMillis(), std::int64_t maxChunks = 0) {
    Delivery d;
    d.arrival = arrival;
    d.target = std::move(target);
    d.text = std::move(text);
    d.maxChunks = maxChunks;
    auto store = Store::Open(dir.string());
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Insert(d));
  }
  // Runs the courier until every delivery is gone or the time is up; tick is called every
  // 20 ms on the courier's loop with the time since the start. The failed attempts.
  std::uint64_t RunFor(std::chrono::milliseconds limit, Policy policy,
                       std::function<void(std::chrono::milliseconds)> tick = {}) {
    Courier courier(
        io.get_executor(), *spool,
        [](const std::string& t) -> std::optional<mail::Target> {
          if (t == "gone") return std::nullopt;
          return mail::Target{"logger://" + t, {}};
        },
        [this](std::string url, std::string chunk, types::Params) -> asio::awaitable<Error> {
          if (chunkTime.count() > 0) {
            asio::steady_timer sending(co_await asio::this_coro::executor, chunkTime);
            auto [ec] = co_await sending.async_wait(async::kTuple);
            if (ec) co_return Error::New("cut short");
          }
          if (failuresLeft[url] > 0) {
            --failuresLeft[url];
            co_return Error::New("response status code 503 Service Unavailable");
          }
          sent.push_back(url + "|" + chunk);
          co_return Error{};
        },
        policy);
    asio::co_spawn(io, courier.Run(), asio::detached);
    asio::steady_timer stop(io, limit);
    std::function<void(asio::error_code)> check = [&](asio::error_code) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if (tick) tick(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed));
      if (spool->depth() == 0 || elapsed > limit) {
        courier.Stop();
        return;
      }
      stop.expires_after(20ms);
      stop.async_wait(check);
    };
    start = std::chrono::steady_clock::now();
    stop.expires_after(20ms);
    stop.async_wait(check);
    io.run();
    io.restart();
    return courier.retries();
  }
  std::chrono::steady_clock::time_point start;
};

TEST(Courier, DeliversInOrderPerTargetAndRetriesOnlyTheFailedTarget) {
  Fixture f;
  for (int i = 0; i < 5; ++i) f.Add("down", "d" + std::to_string(i));
  for (int i = 0; i < 3; ++i) f.Add("up", "u" + std::to_string(i));
  f.failuresLeft["logger://down"] = 2;
  f.RunFor(5s, {.firstRetry = 50ms, .maxRetry = 100ms, .poll = 20ms});
  std::vector<std::string> down, up;
  for (const auto& s : f.sent) (s.starts_with("logger://down") ? down : up).push_back(s.substr(s.find('|') + 1));
  EXPECT_EQ(down, (std::vector<std::string>{"d0", "d1", "d2", "d3", "d4"}));
  EXPECT_EQ(up, (std::vector<std::string>{"u0", "u1", "u2"}));
  EXPECT_EQ(f.spool->depth(), 0);
  // The target that was up did not wait for the one that was down.
  EXPECT_EQ(f.sent.front().substr(0, 11), "logger://up");
}

// With a window, the messages a target got within it of the oldest go as one; a failed fold
// keeps them all, and the retry folds them again. One that came later waits for its own window.
TEST(Courier, FoldsTheMessagesOfAWindowAndRetriesThemTogether) {
  Fixture f;
  const std::int64_t now = NowMillis();
  for (int i = 0; i < 4; ++i) f.Add("t", "alert " + std::to_string(i), now + i * 50);
  // Too long to go whole: listed by its first line, and counted as left out.
  f.Add("t", "big one\n" + std::string(20000, 'x'), now + 200);
  f.Add("t", "late", now + 400);
  f.Add("other", "alone", now);
  f.failuresLeft["logger://t"] = 1;
  EXPECT_EQ(f.RunFor(5s, {.firstRetry = 50ms, .maxRetry = 50ms, .poll = 20ms, .fold = 300ms}), 1u);
  EXPECT_EQ(f.spool->depth(), 0);
  std::vector<std::string> t;
  for (const auto& s : f.sent)
    if (s.starts_with("logger://t|")) t.push_back(s.substr(11));
  ASSERT_EQ(t.size(), 2u);
  EXPECT_TRUE(t[0].starts_with("5 messages\n\n")) << t[0];
  for (int i = 0; i < 4; ++i) EXPECT_NE(t[0].find("alert " + std::to_string(i)), std::string::npos);
  EXPECT_NE(t[0].find(" big one\n"), std::string::npos);
  EXPECT_TRUE(t[0].ends_with("\n1 message left out\n")) << t[0];
  EXPECT_EQ(t[0].find("late"), std::string::npos);
  EXPECT_EQ(t[1], "late");  // alone in its window: as it would go unfolded
  EXPECT_NE(std::find(f.sent.begin(), f.sent.end(), "logger://other|alone"), f.sent.end());
}

TEST(Courier, ResendsOnlyChunksNotDelivered) {
  Fixture f;
  f.Add("t", std::string(4000, 'a') + std::string(4000, 'b') + "c");
  {
    auto store = Store::Open(f.dir.string());
    ASSERT_TRUE((*store)->MarkChunks(1, 1).ok());
  }
  f.RunFor(5s, {.poll = 20ms});
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent[0], "logger://t|" + std::string(4000, 'b'));
  EXPECT_EQ(f.sent[1], "logger://t|c");
}

// The forward timeout bounds an attempt, all its chunks together: three chunks of 100 ms
// each pass a 250 ms limit one by one but not together. The retry sends only the third.
TEST(Courier, TheTimeLimitHoldsForAWholeAttempt) {
  Fixture f;
  f.Add("t", std::string(4000, 'a') + std::string(4000, 'b') + "c");
  f.chunkTime = 100ms;
  EXPECT_EQ(f.RunFor(5s, {.firstRetry = 20ms, .attemptTimeout = 250ms, .poll = 20ms}), 1u);
  ASSERT_EQ(f.sent.size(), 3u);
  EXPECT_EQ(f.sent[0], "logger://t|" + std::string(4000, 'a'));
  EXPECT_EQ(f.sent[2], "logger://t|c");
  EXPECT_EQ(f.spool->depth(), 0);
}

TEST(Courier, ReadableDeliveriesAreCutAsTheSessionCutsThem) {
  Fixture f;
  std::string text;
  for (int i = 0; i < 2000; ++i) text += fmt::format("line {:04} of the log\n", i);
  f.Add("t", text, NowMillis(), 3);
  {
    auto store = Store::Open(f.dir.string());
    ASSERT_TRUE((*store)->MarkChunks(1, 1).ok());
  }
  f.RunFor(5s, {.poll = 20ms});
  std::string expected = text;
  auto chunks = mail::Chunks(expected, 3);
  ASSERT_EQ(chunks.size(), 3u);
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent[0], "logger://t|" + std::string(chunks[1]));
  EXPECT_EQ(f.sent[1], "logger://t|" + std::string(chunks[2]));
  EXPECT_TRUE(f.sent[1].ends_with(" more bytes not sent]"));
}

TEST(Courier, DropsWhatIsTooOld) {
  Fixture f;
  f.Add("gone", "x", NowMillis() - 10'000);
  f.RunFor(5s, {.maxAge = 1s, .poll = 20ms});
  EXPECT_EQ(f.spool->depth(), 0);
  EXPECT_TRUE(f.sent.empty());
}

// Makes the spool refuse to record what the courier does, as a full disk does.
class Refuse {
 public:
  Refuse(const std::filesystem::path& dir, std::string what) {
    EXPECT_EQ(sqlite3_open((dir / "spool.db").c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
    for (const auto& op : text::Split(what, " ")) {
      triggers_.push_back("refuse_" + op);
      Exec("CREATE TRIGGER " + triggers_.back() + " BEFORE " + op +
           " ON delivery BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END;");
    }
  }
  ~Refuse() {
    Lift();
    sqlite3_close(db_);
  }
  void Lift() {
    for (const auto& t : triggers_) Exec("DROP TRIGGER IF EXISTS " + t + ";");
    triggers_.clear();
  }

 private:
  void Exec(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  sqlite3* db_ = nullptr;
  std::vector<std::string> triggers_;
};

TEST(Courier, WhatCannotBeRecordedGoesOutOnceAndIsRetriedWithBackoff) {
  const std::string a(4000, 'a'), b(4000, 'b'), c = "c";
  struct Case {
    std::string refused;  // the statements the spool fails
    bool restart;         // a new courier once they work again
  };
  for (const Case& k : {Case{"UPDATE DELETE", false}, Case{"DELETE", true}}) {
    SCOPED_TRACE(k.refused);
    Fixture f;
    f.Add("t", a + b + c);
    const Policy policy{.firstRetry = 100ms, .maxRetry = 400ms, .poll = 20ms};
    Refuse refuse(f.dir, k.refused);
    std::uint64_t failed = 0;
    if (k.restart) {
      failed = f.RunFor(1500ms, policy);
      refuse.Lift();
      f.RunFor(5s, policy);
    } else {
      failed = f.RunFor(5s, policy, [&](std::chrono::milliseconds elapsed) {
        if (elapsed >= 1500ms) refuse.Lift();
      });
    }
    EXPECT_EQ(f.sent, (std::vector<std::string>{"logger://t|" + a, "logger://t|" + b, "logger://t|" + c}));
    EXPECT_EQ(f.spool->depth(), 0);
    // Back-off of 100, 200, 400, 400 ms (a fifth either way) within 1.5 s: a handful of attempts, not a loop.
    EXPECT_GE(failed, 3u);
    EXPECT_LE(failed, 7u);
  }
}

TEST(Courier, BackoffDoublesToTheCap) {
  Policy p{.firstRetry = 30s, .maxRetry = 30min};
  EXPECT_EQ(Courier::Backoff(p, 1), 30s);
  EXPECT_EQ(Courier::Backoff(p, 2), 60s);
  EXPECT_EQ(Courier::Backoff(p, 6), 960s);
  EXPECT_EQ(Courier::Backoff(p, 7), 30min);
  EXPECT_EQ(Courier::Backoff(p, 100), 30min);
}

}  // namespace
}  // namespace brimlet::spool
