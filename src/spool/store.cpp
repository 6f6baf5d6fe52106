/*
 * Keeps the spool's deliveries in a single SQLite table, one row per delivery. Open prepares the
 * files, sets WAL mode and the schema, and adds any missing columns. Every read goes through
 * select, which maps columns by position into a Delivery. Insert and Delete keep an in-memory
 * Totals in step with the table, so callers can read the size without a query, and Recount
 * rebuilds it from the table. Writes other than Insert and Delete go through Update, which binds
 * integers and then an optional string.
 */
#include "spool/store.hpp"

#include <sqlite3.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/text.hpp"

namespace brimlet::spool {

namespace {

// Finalizes on every return path; finalizing a null statement does nothing, so an early failure is
// harmless.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

// AUTOINCREMENT never reuses an id, so id order is arrival order. The (target, id) index serves
// the per-target ordering that Heads, First and Following need.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS delivery (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  arrival INTEGER NOT NULL,
  sender TEXT NOT NULL,
  recipients TEXT NOT NULL,
  target TEXT NOT NULL,
  text BLOB NOT NULL,
  title TEXT,
  chunks_done INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  bytes INTEGER NOT NULL,
  max_chunks INTEGER NOT NULL DEFAULT 0,
  raw BLOB,
  priority INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS delivery_target ON delivery(target, id);
)";

// The order must match the positional reads in select, indices 0 to 12; queries that need text and
// raw append them as 13 and 14.
constexpr const char* kColumns =
    "id, arrival, sender, recipients, target, title, chunks_done, attempts, next_attempt, last_error, bytes, max_chunks, "
    "priority";

// Reads by byte count, so embedded NULs survive; a NULL column becomes an empty string.
std::string Column(sqlite3_stmt* s, int i) {
  const auto* p = sqlite3_column_text(s, i);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
           : std::string();
}

}  // namespace

// Adds one byte per recipient for the newline that joins them in the row. For example, a 1000-byte
// text, no raw, a 10-byte sender and recipients of 3 and 4 bytes give 1000 + 10 + 4 + 5 = 1019.
std::int64_t SizeOf(const Delivery& d) {
  std::size_t n = d.text.size() + d.raw.size() + d.sender.size();
  for (const auto& r : d.recipients) n += r.size() + 1;
  return static_cast<std::int64_t>(n);
}

Store::~Store() { sqlite3_close_v2(db_); }

Error Store::fail(const char* what) const { return Error::New(std::string(what) + ": " + sqlite3_errmsg(db_)); }

Error Store::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return {};
  std::string text = msg ? msg : "unknown error";
  sqlite3_free(msg);
  return Error::New("spool: " + text);
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& dir) {
  ::mkdir(dir.c_str(), 0700);
  sqlite3* db = nullptr;
  const std::string path = dir + "/spool.db";
  // SQLite gives -wal and -shm this file's mode, so it is 0600 before SQLite opens it.
  (void)fs::CreatePrivate(path);
  // Mends the files an older start left readable to all.
  for (const char* suffix : {"-wal", "-shm"}) (void)::chmod((path + suffix).c_str(), 0600);
  // NOMUTEX leaves SQLite's own locking off, so this connection relies on being used from one
  // thread at a time.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Wrapped before rc is checked so the destructor closes any handle that a failed open still
  // returned.
  std::unique_ptr<Store> store(new Store(db));
  if (rc != SQLITE_OK) return Fail(store->fail(("spool: cannot open " + path).c_str()));
  // Waits up to 5 seconds for another connection's lock instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  // WAL with FULL: a commit is on disk before it returns.
  for (const char* sql : {"PRAGMA journal_mode=WAL;", "PRAGMA synchronous=FULL;", kSchema}) {
    if (Error err = store->exec(sql); !err.ok()) return Fail(err);
  }
  // Columns that spools written by earlier versions lack: how a delivery is cut (all were
  // byte-exact then), the message kept for its files, the priority a route passed on.
  for (const auto& [column, declaration] : {std::pair{"max_chunks", "INTEGER NOT NULL DEFAULT 0"},
                                            std::pair{"raw", "BLOB"},
                                            std::pair{"priority", "INTEGER NOT NULL DEFAULT 0"}}) {
    if (Error err = store->addColumn(column, declaration); !err.ok()) return Fail(err);
  }
  // Primes totals_, including oldest, from what is already stored.
  if (Error err = store->Recount(); !err.ok()) return Fail(err);
  return store;
}

Error Store::addColumn(const char* column, const char* declaration) {
  // The probe fails only when the column is missing; the names come only from the fixed list in
  // Open.
  if (exec(fmt::format("SELECT {} FROM delivery LIMIT 0;", column).c_str()).ok()) return {};
  return exec(fmt::format("ALTER TABLE delivery ADD COLUMN {} {};", column, declaration).c_str());
}

// IMMEDIATE takes the write lock at once, so a conflict with another connection surfaces at Begin
// under the busy timeout rather than partway through the jobs.
Error Store::Begin() { return exec("BEGIN IMMEDIATE;"); }
Error Store::Commit() { return exec("COMMIT;"); }
void Store::Rollback() { (void)exec("ROLLBACK;"); }
// In WAL mode, NORMAL makes a commit skip the fsync.
Error Store::SetSynced(bool synced) { return exec(synced ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=NORMAL;"); }
// A checkpoint syncs the log before it copies it into the database.
Error Store::Sync() { return exec("PRAGMA wal_checkpoint(PASSIVE);"); }

Result<std::int64_t> Store::Insert(const Delivery& d) {
  Stmt st;
  if (sqlite3_prepare_v2(db_,
                         "INSERT INTO delivery (arrival, sender, recipients, target, text, title, next_attempt, bytes, "
                         "max_chunks, raw, priority) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         -1, &st.s, nullptr) != SQLITE_OK) {
    return Fail(fail("spool insert"));
  }
  // Split on newline in select; an empty list is stored as an empty string and read back as an
  // empty vector.
  const std::string rcpt = text::Join(d.recipients, "\n");
  sqlite3_bind_int64(st.s, 1, d.arrival);
  sqlite3_bind_text(st.s, 2, d.sender.data(), static_cast<int>(d.sender.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st.s, 3, rcpt.data(), static_cast<int>(rcpt.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st.s, 4, d.target.data(), static_cast<int>(d.target.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob(st.s, 5, d.text.data(), static_cast<int>(d.text.size()), SQLITE_TRANSIENT);
  if (d.title) sqlite3_bind_text(st.s, 6, d.title->data(), static_cast<int>(d.title->size()), SQLITE_TRANSIENT);
  else sqlite3_bind_null(st.s, 6);
  sqlite3_bind_int64(st.s, 7, d.nextAttempt);
  sqlite3_bind_int64(st.s, 8, SizeOf(d));
  sqlite3_bind_int64(st.s, 9, d.maxChunks);
  // An empty raw is stored as NULL, and select leaves raw empty for it.
  if (!d.raw.empty()) sqlite3_bind_blob(st.s, 10, d.raw.data(), static_cast<int>(d.raw.size()), SQLITE_TRANSIENT);
  else sqlite3_bind_null(st.s, 10);
  sqlite3_bind_int64(st.s, 11, d.priority);
  if (sqlite3_step(st.s) != SQLITE_DONE) return Fail(fail("spool insert"));
  // Oldest is set only when the spool was empty; otherwise an earlier arrival stays the oldest.
  // These totals change before the commit, so a rollback needs Recount.
  if (totals_.count++ == 0) totals_.oldest = d.arrival;
  totals_.bytes += SizeOf(d);
  return sqlite3_last_insert_rowid(db_);
}

// Binds at most one parameter, the string in preference to arg; SQL without parameters gets
// nothing bound.
Result<std::vector<Delivery>> Store::select(const char* sql, std::int64_t arg, bool withText, const std::string* text) {
  Stmt st;
  if (sqlite3_prepare_v2(db_, sql, -1, &st.s, nullptr) != SQLITE_OK) return Fail(fail("spool query"));
  if (text) {
    sqlite3_bind_text(st.s, 1, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
  } else if (sqlite3_bind_parameter_count(st.s) > 0) {
    sqlite3_bind_int64(st.s, 1, arg);
  }
  std::vector<Delivery> out;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    Delivery d;
    d.id = sqlite3_column_int64(st.s, 0);
    d.arrival = sqlite3_column_int64(st.s, 1);
    d.sender = Column(st.s, 2);
    const std::string rcpt = Column(st.s, 3);
    if (!rcpt.empty()) d.recipients = text::Split(rcpt, "\n");
    d.target = Column(st.s, 4);
    if (sqlite3_column_type(st.s, 5) != SQLITE_NULL) d.title = Column(st.s, 5);
    d.chunksDone = sqlite3_column_int64(st.s, 6);
    d.attempts = sqlite3_column_int64(st.s, 7);
    d.nextAttempt = sqlite3_column_int64(st.s, 8);
    d.lastError = Column(st.s, 9);
    d.bytes = sqlite3_column_int64(st.s, 10);
    d.maxChunks = sqlite3_column_int64(st.s, 11);
    d.priority = sqlite3_column_int64(st.s, 12);
    if (withText) {
      const void* blob = sqlite3_column_blob(st.s, 13);
      // A NULL text reads as an empty string.
      d.text.assign(static_cast<const char*>(blob ? blob : ""), static_cast<std::size_t>(sqlite3_column_bytes(st.s, 13)));
      const void* raw = sqlite3_column_blob(st.s, 14);
      if (raw) d.raw.assign(static_cast<const char*>(raw), static_cast<std::size_t>(sqlite3_column_bytes(st.s, 14)));
    }
    out.push_back(std::move(d));
  }
  if (rc != SQLITE_DONE) return Fail(fail("spool query"));
  return out;
}

// For targets "default" and "route:a", t yields default, route:a and then NULL, which stops the
// recursion; the outer query takes the smallest id of each.
Result<std::vector<Delivery>> Store::Heads() {
  // Hops from target to target along the index, so the cost grows with targets, not rows.
  const std::string sql = std::string("WITH RECURSIVE t(target) AS (SELECT MIN(target) FROM delivery UNION ALL "
                                      "SELECT (SELECT MIN(target) FROM delivery WHERE target > t.target) FROM t "
                                      "WHERE t.target IS NOT NULL) SELECT ") +
                          kColumns +
                          " FROM delivery WHERE id IN (SELECT (SELECT MIN(id) FROM delivery d WHERE d.target = "
                          "t.target) FROM t WHERE t.target IS NOT NULL) ORDER BY id";
  return select(sql.c_str(), 0, false);
}

Result<std::vector<Delivery>> Store::List() {
  const std::string sql = std::string("SELECT ") + kColumns + " FROM delivery ORDER BY id";
  return select(sql.c_str(), 0, false);
}

namespace {

Result<std::optional<Delivery>> FirstRow(Result<std::vector<Delivery>> rows) {
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<Delivery>();
  return std::optional<Delivery>(std::move(rows->front()));
}

}  // namespace

Result<std::optional<Delivery>> Store::Load(std::int64_t id) {
  const std::string sql = std::string("SELECT ") + kColumns + ", text, raw FROM delivery WHERE id = ?";
  return FirstRow(select(sql.c_str(), id, true));
}

Result<std::optional<Delivery>> Store::First(const std::string& target) {
  const std::string sql = std::string("SELECT ") + kColumns + ", text, raw FROM delivery WHERE target = ? ORDER BY id LIMIT 1";
  return FirstRow(select(sql.c_str(), 0, true, &target));
}

Result<std::vector<Delivery>> Store::Following(const std::string& target, std::int64_t afterId, std::int64_t until,
                                               std::size_t most) {
  // Only integers are formatted into the SQL; target is bound. substr counts from 1, so this keeps
  // the first kFoldedTextBytes bytes.
  const std::string sql = fmt::format(
      "SELECT {}, substr(text, 1, {}), raw FROM delivery WHERE target = ? AND id > {} AND arrival <= {} AND chunks_done = 0 "
      "ORDER BY id LIMIT {}",
      kColumns, kFoldedTextBytes, afterId, until, most);
  return select(sql.c_str(), 0, true, &target);
}

namespace {

// Integers bind to ?1 onward in list order and the string to the next index. Reschedule binds id
// to ?1, chunksDone to ?2, attempts to ?3, next to ?4 and lastError to ?5.
Error Update(sqlite3* db, const char* sql, std::initializer_list<std::int64_t> ints, const std::string* text,
             std::int64_t* changed) {
  Stmt st;
  if (sqlite3_prepare_v2(db, sql, -1, &st.s, nullptr) != SQLITE_OK) return Error::New(std::string("spool update: ") + sqlite3_errmsg(db));
  int i = 1;
  for (auto v : ints) sqlite3_bind_int64(st.s, i++, v);
  if (text) sqlite3_bind_text(st.s, i, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
  if (sqlite3_step(st.s) != SQLITE_DONE) return Error::New(std::string("spool update: ") + sqlite3_errmsg(db));
  if (changed) *changed = sqlite3_changes(db);
  return {};
}

}  // namespace

Error Store::MarkChunks(std::int64_t id, std::int64_t done) {
  return Update(db_, "UPDATE delivery SET chunks_done = ?2 WHERE id = ?1", {id, done}, nullptr, nullptr);
}

Error Store::Reschedule(std::int64_t id, std::int64_t chunksDone, std::int64_t attempts, std::int64_t next,
                        const std::string& lastError) {
  return Update(db_,
                "UPDATE delivery SET chunks_done = ?2, attempts = ?3, next_attempt = ?4, last_error = ?5 WHERE id = ?1",
                {id, chunksDone, attempts, next}, &lastError, nullptr);
}

Result<bool> Store::Delete(std::int64_t id) {
  Stmt st;
  // RETURNING yields the size stored at insert, so the totals drop by exactly what was counted.
  if (sqlite3_prepare_v2(db_, "DELETE FROM delivery WHERE id = ?1 RETURNING bytes", -1, &st.s, nullptr) != SQLITE_OK) {
    return Fail(fail("spool delete"));
  }
  sqlite3_bind_int64(st.s, 1, id);
  int rc = sqlite3_step(st.s);
  // SQLITE_DONE on the first step means no row matched; the totals stay untouched and the call
  // reports false.
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return Fail(fail("spool delete"));
  const std::int64_t bytes = sqlite3_column_int64(st.s, 0);
  if (sqlite3_step(st.s) != SQLITE_DONE) return Fail(fail("spool delete"));
  --totals_.count;
  totals_.bytes -= bytes;
  // The deleted row may have been the oldest, so oldest is reread.
  if (Error err = firstArrival(); !err.ok()) return Fail(err);
  return true;
}

Error Store::firstArrival() {
  // Pads the row to the column layout select reads by position; only arrival, in column 1, is
  // used.
  auto rows = select("SELECT 0, arrival, '', '', '', NULL, 0, 0, 0, '', 0 FROM delivery ORDER BY id LIMIT 1", 0, false);
  if (!rows) return rows.error();
  totals_.oldest = rows->empty() ? 0 : rows->front().arrival;
  return {};
}

bool Store::ChangedElsewhere() {
  Stmt st;
  // A failed query reports a change, so the caller recounts.
  if (sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &st.s, nullptr) != SQLITE_OK) return true;
  if (sqlite3_step(st.s) != SQLITE_ROW) return true;
  const std::int64_t version = sqlite3_column_int64(st.s, 0);
  // data_version changes when another connection commits to the database.
  const bool changed = version != dataVersion_;
  dataVersion_ = version;
  return changed;
}

Error Store::Recount() {
  auto t = Count();
  if (!t) return t.error();
  totals_ = *t;
  return firstArrival();
}

Result<std::int64_t> Store::RetryNow(std::int64_t id) {
  std::int64_t changed = 0;
  // An id of 0 means every delivery; the changes count comes from sqlite3_changes.
  Error err = id == 0 ? Update(db_, "UPDATE delivery SET next_attempt = 0", {}, nullptr, &changed)
                      : Update(db_, "UPDATE delivery SET next_attempt = 0 WHERE id = ?1", {id}, nullptr, &changed);
  if (!err.ok()) return Fail(err);
  return changed;
}

Result<Store::Totals> Store::Count() {
  // The count sits in the id slot and the sum in the bytes slot; COALESCE turns the NULL sum of an
  // empty table into 0.
  auto rows = select("SELECT COUNT(*), 0, '', '', '', NULL, 0, 0, 0, '', COALESCE(SUM(bytes), 0) FROM delivery", 0, false);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Totals{};
  // oldest is left at 0 here; Recount fills it with firstArrival.
  return Totals{rows->front().id, rows->front().bytes};
}

}  // namespace brimlet::spool
