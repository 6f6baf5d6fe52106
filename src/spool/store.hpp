#pragma once
// The spool's storage: one SQLite database in the spool directory, in WAL mode with full
// synchronisation, so that a message whose insert has committed survives a crash or a
// power loss. One row per delivery (a message to one target), with the chunks already
// delivered, so a retry resends only what had not gone out. The target is a reference to
// the relay's configuration ("default", or a route), never the URL with its secrets.
//
// A Store is one connection: use it from one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace brimlet::spool {

struct Delivery {
  std::int64_t id = 0;
  std::int64_t arrival = 0;  // Unix milliseconds
  std::string sender;
  std::vector<std::string> recipients;
  std::string target;  // "default" or "route:<match>"
  std::string text;    // what is cut into chunks (empty in listings)
  std::optional<std::string> title;
  std::int64_t chunksDone = 0;
  std::int64_t attempts = 0;
  std::int64_t nextAttempt = 0;  // Unix milliseconds
  std::string lastError;
  std::int64_t bytes = 0;
  std::int64_t maxChunks = 0;  // how the text is cut (mail::Chunks), fixed when it is stored
  // The message as it came, kept only for a target that takes files: they are decoded from
  // it again at delivery (empty in listings).
  std::string raw;
  std::int64_t priority = 0;  // the level a route passed on (types::Priority), 0 for none
};

// What a delivery counts against the spool's size limit.
std::int64_t SizeOf(const Delivery& d);

// More than one chunk: a text this long never fits whole in a fold.
inline constexpr std::size_t kFoldedTextBytes = 4001;

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (creating when needed) DIR/spool.db.
  static Result<std::unique_ptr<Store>> Open(const std::string& dir);

  Error Begin();
  Error Commit();
  void Rollback();
  // Whether a commit waits until it is on disk. Without, a commit survives a crash of the
  // process but may be undone by a power loss until the next synced commit or Sync.
  Error SetSynced(bool synced);
  // Puts every commit so far on disk.
  Error Sync();

  Result<std::int64_t> Insert(const Delivery& d);
  // The oldest delivery of every target (arrival order within a target), without text.
  Result<std::vector<Delivery>> Heads();
  Result<std::optional<Delivery>> Load(std::int64_t id);
  // The oldest delivery of a target, with text.
  Result<std::optional<Delivery>> First(const std::string& target);
  // The deliveries to target after id afterId that arrived by until and have sent nothing yet,
  // oldest first, at most most of them; of each text the first kFoldedTextBytes, all a fold
  // needs to tell whether it fits.
  Result<std::vector<Delivery>> Following(const std::string& target, std::int64_t afterId, std::int64_t until,
                                          std::size_t most);
  Error MarkChunks(std::int64_t id, std::int64_t done);
  // Records a failed attempt, with the chunks that went out so far.
  Error Reschedule(std::int64_t id, std::int64_t chunksDone, std::int64_t attempts, std::int64_t next,
                   const std::string& lastError);
  // False when there was no such delivery.
  Result<bool> Delete(std::int64_t id);
  // Every delivery, oldest first, without text.
  Result<std::vector<Delivery>> List();
  // Makes one delivery (or all, for id 0) due now; how many changed.
  Result<std::int64_t> RetryNow(std::int64_t id);
  struct Totals {
    std::int64_t count = 0;
    std::int64_t bytes = 0;
    std::int64_t oldest = 0;  // arrival of the first delivery in the queue; 0 when empty
  };
  // Count and bytes, read from the table.
  Result<Totals> Count();
  // The totals as Insert and Delete left them, without reading the table.
  const Totals& totals() const { return totals_; }
  // Reads the totals afresh (after a rollback, or changes made by another process).
  Error Recount();
  // Whether another connection (`brimlet spool`, say) committed since the last call.
  bool ChangedElsewhere();

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  Error firstArrival();
  Error exec(const char* sql);
  // Adds the column to the table of a spool that does not have it yet.
  Error addColumn(const char* column, const char* declaration);
  Error fail(const char* what) const;
  Result<std::vector<Delivery>> select(const char* sql, std::int64_t arg, bool withText,
                                       const std::string* text = nullptr);

  sqlite3* db_;
  Totals totals_;
  std::int64_t dataVersion_ = 0;
};

}  // namespace brimlet::spool
