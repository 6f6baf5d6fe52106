#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

#include <asio/detached.hpp>
#include <sqlite3.h>

#include "base/async.hpp"
#include "spool/spool.hpp"

namespace brimlet::spool {
namespace {

struct TempDir {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("spool-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
  ~TempDir() { std::filesystem::remove_all(path); }
};

Delivery Make(std::string target, std::string text) {
  Delivery d;
  d.arrival = 1000;
  d.sender = "<a@b>";
  d.recipients = {"<x@y>", "<z@y>"};
  d.target = std::move(target);
  d.text = std::move(text);
  return d;
}

TEST(Store, LifecycleOfADelivery) {
  TempDir dir;
  auto store = Store::Open(dir.path.string());
  ASSERT_TRUE(store) << store.error().text();
  auto& s = **store;
  ASSERT_TRUE(s.Begin().ok());
  auto a = s.Insert(Make("default", "one"));
  auto b = s.Insert(Make("route:alerts", "two"));
  auto c = s.Insert(Make("default", "three"));
  ASSERT_TRUE(s.Commit().ok());
  ASSERT_TRUE(a && b && c);

  auto heads = s.Heads();
  ASSERT_TRUE(heads);
  ASSERT_EQ(heads->size(), 2u);
  EXPECT_EQ((*heads)[0].id, *a);  // arrival order within a target
  EXPECT_EQ((*heads)[1].id, *b);

  ASSERT_TRUE(s.MarkChunks(*a, 1).ok());
  ASSERT_TRUE(s.Reschedule(*a, 2, 1, 5000, "response status code 503").ok());
  auto loaded = s.Load(*a);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->text, "one");
  EXPECT_EQ((*loaded)->chunksDone, 2);
  EXPECT_EQ((*loaded)->attempts, 1);
  EXPECT_EQ((*loaded)->nextAttempt, 5000);
  EXPECT_EQ((*loaded)->recipients, (std::vector<std::string>{"<x@y>", "<z@y>"}));
  EXPECT_EQ(*s.RetryNow(0), 3);
  EXPECT_EQ((*s.Load(*a))->nextAttempt, 0);
  EXPECT_TRUE(*s.Delete(*a));
  EXPECT_FALSE(*s.Delete(*a));
  EXPECT_EQ(s.Count()->count, 2);
  EXPECT_EQ((*s.Heads())[0].id, *b);
}

TEST(Store, KeepsHowATextIsCutAndReadsAnOlderSpool) {
  TempDir dir;
  {
    // A spool from before deliveries recorded how they are cut.
    std::filesystem::create_directories(dir.path);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path / "spool.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE delivery (id INTEGER PRIMARY KEY AUTOINCREMENT, arrival INTEGER NOT NULL, "
                           "sender TEXT NOT NULL, recipients TEXT NOT NULL, target TEXT NOT NULL, text BLOB NOT NULL, "
                           "title TEXT, chunks_done INTEGER NOT NULL DEFAULT 0, attempts INTEGER NOT NULL DEFAULT 0, "
                           "next_attempt INTEGER NOT NULL DEFAULT 0, last_error TEXT NOT NULL DEFAULT '', "
                           "bytes INTEGER NOT NULL);"
                           "INSERT INTO delivery (arrival, sender, recipients, target, text, bytes) "
                           "VALUES (1, '', '', 'default', 'old', 3);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto store = Store::Open(dir.path.string());
  ASSERT_TRUE(store) << store.error().text();
  auto old = (*store)->Load(1);
  ASSERT_TRUE(old && *old);
  EXPECT_EQ((*old)->text, "old");
  EXPECT_EQ((*old)->maxChunks, 0);
  Delivery d = Make("default", "new");
  d.maxChunks = 7;
  auto id = (*store)->Insert(d);
  ASSERT_TRUE(id);
  EXPECT_EQ((*(*store)->Load(*id))->maxChunks, 7);
  EXPECT_EQ((*(*store)->List())[1].maxChunks, 7);
}

TEST(Store, TotalsFollowInsertsAndDeletesWithoutRecounting) {
  TempDir dir;
  auto store = Store::Open(dir.path.string());
  ASSERT_TRUE(store);
  auto& s = **store;
  auto expect = [&](std::int64_t count, std::int64_t oldest) {
    EXPECT_EQ(s.totals().count, count);
    EXPECT_EQ(s.totals().oldest, oldest);
    EXPECT_EQ(s.totals().bytes, s.Count()->bytes);
    EXPECT_EQ(s.totals().count, s.Count()->count);
  };
  expect(0, 0);
  std::vector<std::int64_t> ids;
  for (std::int64_t arrival : {1000, 2000, 3000}) {
    Delivery d = Make("default", std::string(static_cast<std::size_t>(arrival / 100), 'x'));
    d.arrival = arrival;
    ids.push_back(*s.Insert(d));
  }
  expect(3, 1000);
  ASSERT_TRUE(*s.Delete(ids[1]));
  expect(2, 1000);
  ASSERT_TRUE(*s.Delete(ids[0]));
  expect(1, 3000);
  ASSERT_FALSE(*s.Delete(ids[0]));
  expect(1, 3000);
  ASSERT_TRUE(*s.Delete(ids[2]));
  expect(0, 0);
}

TEST(Store, EveryFileIsTheOwnersAloneWhateverTheDirectoryAndUmask) {
  for (const ::mode_t mask : {0000, 0022, 0077}) {
    TempDir dir;
    std::filesystem::create_directory(dir.path);
    ::chmod(dir.path.c_str(), 0755);
    {
      struct Umask {
        ::mode_t before;
        ~Umask() { ::umask(before); }
      } restore{::umask(mask)};
      auto store = Store::Open(dir.path.string());
      ASSERT_TRUE(store) << store.error().text();
      ASSERT_TRUE((*store)->Begin().ok());
      ASSERT_TRUE((*store)->Insert(Make("default", "body")));
      ASSERT_TRUE((*store)->Commit().ok());
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        struct ::stat st {};
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path() << " with umask " << mask;
        names.push_back(entry.path().filename().string());
      }
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"spool.db", "spool.db-shm", "spool.db-wal"}));
    }
  }
}

TEST(Spool, SeesWhatAnotherConnectionChanged) {
  TempDir dir;
  auto spool = Spool::Open(dir.path.string());
  ASSERT_TRUE(spool);
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<Delivery> two{Make("default", "a"), Make("default", "b")};
    auto ids = co_await (*spool)->Insert(std::move(two));
    EXPECT_EQ((*spool)->depth(), 2);
    auto other = Store::Open(dir.path.string());  // as `brimlet spool drop` does
    EXPECT_TRUE(*(*other)->Delete(ids->front()));
    (void)co_await (*spool)->Heads();
    EXPECT_EQ((*spool)->depth(), 1);
  }, asio::detached);
  io.run();
}

TEST(Spool, ConcurrentCallsShareTransactionsAndSurviveReopen) {
  TempDir dir;
  {
    auto spool = Spool::Open(dir.path.string());
    ASSERT_TRUE(spool);
    asio::io_context io;
    int done = 0;
    for (int i = 0; i < 50; ++i) {
      asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
        std::vector<Delivery> one{Make("default", std::to_string(i))};
        auto ids = co_await (*spool)->Insert(std::move(one));
        EXPECT_TRUE(ids);
        ++done;
      }, asio::detached);
    }
    io.run();
    EXPECT_EQ(done, 50);
    EXPECT_EQ((*spool)->depth(), 50);
  }
  auto store = Store::Open(dir.path.string());
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->Count()->count, 50);
  // No secret can be in the file: only references are stored. Check the file holds none of a URL's shape.
  std::ifstream f(dir.path / "spool.db", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(bytes.find("://"), std::string::npos);
}

}  // namespace
}  // namespace brimlet::spool
