/*
 * Runs every store operation on one dedicated thread, or inline on the caller's thread when that
 * thread finds the spool idle, and wraps each operation in a transaction. Callers reach it through
 * the awaitable wrappers, which hand Run a job; submit either commits that job at once or queues
 * it in pending_. loop commits each queued batch as one transaction, then calls each job's done to
 * resume its caller. Commits of progress records skip the disk sync, so committed keeps a deadline
 * by which the loop forces a synced commit or a checkpoint. Lock order is storeMu_ then mu_; loop
 * always drops mu_ before it takes storeMu_.
 */
#include "spool/spool.hpp"

namespace brimlet::spool {

Result<std::unique_ptr<Spool>> Spool::Open(const std::string& dir) {
  auto store = Store::Open(dir);
  if (!store) return Fail(store.error());
  return std::unique_ptr<Spool>(new Spool(std::move(*store)));
}

// Primes the counters from the store's totals before the thread starts, so bytes(), depth() and
// oldest() are valid right after Open.
Spool::Spool(std::unique_ptr<Store> store) : store_(std::move(store)) {
  count(store_->totals());
  thread_ = std::thread([this] { loop(); });
}

// The loop runs any jobs still pending before it sees the queue empty, puts unsynced commits on
// disk, and only then returns; join waits for all of that.
Spool::~Spool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void Spool::count(const Store::Totals& t) {
  depth_ = t.count;
  bytes_ = t.bytes;
  oldest_ = t.oldest;
}

void Spool::submit(Job job) {
  // A progress record finding the spool idle runs at once on the caller's thread (the
  // courier's own): a backlog then drains without a hand-over per message. It never syncs.
  if (!job.synced) {
    // try_to_lock keeps the caller from blocking while the loop holds the store; a busy store
    // sends the job to the queue instead.
    std::unique_lock store(storeMu_, std::try_to_lock);
    bool idle = false, syncDue = false;
    if (store.owns_lock()) {
      std::lock_guard lock(mu_);
      // An overdue sync also counts as busy, so the loop makes that synced commit rather than this
      // unsynced one.
      idle = pending_.empty() && !stopping_ && !(unsynced_ && Clock::now() >= syncBy_);
    }
    if (idle) {
      std::vector<Job> one;
      one.push_back(std::move(job));
      bool synced = false;
      Error err = transact(one, syncDue, synced);
      // The store is released before mu_ is taken and before done resumes anyone.
      store.unlock();
      {
        std::lock_guard lock(mu_);
        committed(err, synced);
      }
      cv_.notify_one();
      one.front().done(err);
      return;
    }
  }
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(job));
  }
  cv_.notify_one();
}

Error Spool::transact(std::vector<Job>& jobs, bool syncDue, bool& synced) {
  bool wantSynced = syncDue;
  for (const auto& job : jobs) wantSynced = wantSynced || job.synced;
  Error err;
  if (wantSynced != synced_) {
    err = store_->SetSynced(wantSynced);
    if (err.ok()) synced_ = wantSynced;
  }
  if (err.ok()) err = store_->Begin();
  if (err.ok()) {
    for (auto& job : jobs) job.run(*store_);
    err = store_->Commit();
    if (!err.ok()) store_->Rollback();
  }
  // A failed commit leaves the in-memory totals out of step with the table, and so does another
  // process's commit; both cases reread the table.
  if (!err.ok() || store_->ChangedElsewhere()) (void)store_->Recount();
  count(store_->totals());
  synced = synced_;
  return err;
}

void Spool::committed(const Error& err, bool synced) {
  if (!err.ok()) return;
  if (synced) {
    unsynced_ = false;  // a synced commit puts every earlier one on disk too
  } else if (!unsynced_) {
    unsynced_ = true;
    syncBy_ = Clock::now() + kSyncDelay;
  }
}

void Spool::loop() {
  for (;;) {
    std::vector<Job> batch;
    bool syncDue = false;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return stopping_ || !pending_.empty(); };
      if (unsynced_) {
        // Wakes at the deadline even with no work, so an idle spool still syncs in time.
        cv_.wait_until(lock, syncBy_, ready);
      } else {
        cv_.wait(lock, ready);
      }
      if (pending_.empty()) {
        // Idle past the deadline (or closing): put what is not yet on disk there now.
        const bool due = unsynced_ && (stopping_ || Clock::now() >= syncBy_);
        const bool stop = stopping_;
        // Cleared under mu_ before the sync, so a commit in the meantime sets a fresh deadline
        // instead of being lost.
        if (due) unsynced_ = false;
        lock.unlock();
        if (due) {
          // The sync needs storeMu_ because an inline submit may be using the store.
          std::lock_guard store(storeMu_);
          (void)store_->Sync();
        }
        if (stop) return;
        continue;
      }
      batch.swap(pending_);
      // Busy past the deadline: this commit is synced, and takes the earlier ones along.
      syncDue = unsynced_ && Clock::now() >= syncBy_;
    }
    bool synced = false;
    Error err;
    {
      std::lock_guard store(storeMu_);
      err = transact(batch, syncDue, synced);
    }
    {
      std::lock_guard lock(mu_);
      committed(err, synced);
    }
    // Every job in the batch gets the same commit error.
    for (auto& job : batch) job.done(err);
  }
}

// Each job is a named local: a temporary closure inside a co_await expression is not safe
// with every compiler's coroutines.

asio::awaitable<Result<std::vector<std::int64_t>>> Spool::Insert(std::vector<Delivery> deliveries) {
  std::function<Result<std::vector<std::int64_t>>(Store&)> job = [&deliveries](Store& s) -> Result<std::vector<std::int64_t>> {
    std::vector<std::int64_t> ids;
    for (const auto& d : deliveries) {
      auto id = s.Insert(d);
      if (!id) return Fail(id.error());
      ids.push_back(*id);
    }
    return ids;
  };
  co_return co_await Run(std::move(job));
}

asio::awaitable<Result<std::vector<Delivery>>> Spool::Heads() {
  // Passing false makes reads and progress updates unsynced commits; only Insert keeps Run's
  // default of a synced one.
  std::function<Result<std::vector<Delivery>>(Store&)> job = [](Store& s) { return s.Heads(); };
  co_return co_await Run(std::move(job), false);
}

asio::awaitable<Result<std::optional<Delivery>>> Spool::Load(std::int64_t id) {
  std::function<Result<std::optional<Delivery>>(Store&)> job = [id](Store& s) { return s.Load(id); };
  co_return co_await Run(std::move(job), false);
}

asio::awaitable<Error> Spool::MarkChunks(std::int64_t id, std::int64_t done) {
  std::function<Result<bool>(Store&)> job = [id, done](Store& s) -> Result<bool> {
    if (Error err = s.MarkChunks(id, done); !err.ok()) return Fail(err);
    return true;
  };
  auto r = co_await Run(std::move(job), false);
  co_return r ? Error{} : r.error();
}

asio::awaitable<Error> Spool::Reschedule(std::int64_t id, std::int64_t chunksDone, std::int64_t attempts,
                                          std::int64_t next, std::string lastError) {
  // Capturing by reference holds because the parameters live in the coroutine frame until Run
  // completes.
  std::function<Result<bool>(Store&)> job = [&](Store& s) -> Result<bool> {
    if (Error err = s.Reschedule(id, chunksDone, attempts, next, lastError); !err.ok()) return Fail(err);
    return true;
  };
  auto r = co_await Run(std::move(job), false);
  co_return r ? Error{} : r.error();
}

asio::awaitable<Result<std::optional<Delivery>>> Spool::DeleteAndNext(std::vector<std::int64_t> ids, std::string target) {
  std::function<Result<std::optional<Delivery>>(Store&)> job = [&ids, &target](Store& s) -> Result<std::optional<Delivery>> {
    for (std::int64_t id : ids)
      if (auto gone = s.Delete(id); !gone) return Fail(gone.error());
    return s.First(target);
  };
  co_return co_await Run(std::move(job), false);
}

asio::awaitable<Result<std::vector<Delivery>>> Spool::Following(std::string target, std::int64_t afterId,
                                                                std::int64_t until, std::size_t most) {
  std::function<Result<std::vector<Delivery>>(Store&)> job = [&](Store& s) {
    return s.Following(target, afterId, until, most);
  };
  co_return co_await Run(std::move(job), false);
}

asio::awaitable<Result<bool>> Spool::Delete(std::int64_t id) {
  std::function<Result<bool>(Store&)> job = [id](Store& s) { return s.Delete(id); };
  co_return co_await Run(std::move(job), false);
}

}  // namespace brimlet::spool
