#pragma once
// The spool as the event loop sees it: every storage call is a task that runs on the
// spool's own thread, so a disk sync never stalls a connection. Calls that arrive while
// the thread is busy are run together in one transaction (one sync for many sessions'
// messages), and each caller is resumed on its own executor once that transaction is on
// disk.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "spool/store.hpp"

namespace brimlet::spool {

class Spool {
 public:
  static Result<std::unique_ptr<Spool>> Open(const std::string& dir);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Runs fn on the spool's thread within a transaction; its result once that is committed,
  // or the commit's error. A commit of synced calls is on disk when it returns; one of
  // progress records only (synced false) survives a crash of the process at once and a
  // power loss within kSyncDelay.
  template <class T>
  asio::awaitable<Result<T>> Run(std::function<Result<T>(Store&)> fn, bool synced = true) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Result<T>)>(
        [this, synced, fn = std::move(fn)](auto handler) mutable {
          using Handler = decltype(handler);
          auto result = std::make_shared<Result<T>>(Fail("spool closed"));
          auto held = std::make_shared<Handler>(std::move(handler));
          auto work = std::make_shared<asio::executor_work_guard<asio::associated_executor_t<Handler>>>(
              asio::get_associated_executor(*held));
          submit(Job{synced, [fn = std::move(fn), result](Store& s) { *result = fn(s); },
                     [held, result, work](const Error& commitErr) {
                       if (!commitErr.ok()) *result = Fail(commitErr);
                       // The caller resumes on its own executor, never on the spool's thread.
                       asio::post(work->get_executor(), [held, result, work]() mutable {
                         (*held)(std::move(*result));
                         work->reset();
                       });
                     }});
        },
        asio::use_awaitable);
  }

  static constexpr std::chrono::milliseconds kSyncDelay{100};

  // The store's operations as tasks; the courier's progress records are not synced at once.
  asio::awaitable<Result<std::vector<std::int64_t>>> Insert(std::vector<Delivery> deliveries);
  asio::awaitable<Result<std::vector<Delivery>>> Heads();
  asio::awaitable<Result<std::optional<Delivery>>> Load(std::int64_t id);
  asio::awaitable<Error> MarkChunks(std::int64_t id, std::int64_t done);
  asio::awaitable<Error> Reschedule(std::int64_t id, std::int64_t chunksDone, std::int64_t attempts, std::int64_t next,
                                    std::string lastError);
  asio::awaitable<Result<bool>> Delete(std::int64_t id);
  // Deletes deliveries of one target and loads the one after them, in one transaction.
  asio::awaitable<Result<std::optional<Delivery>>> DeleteAndNext(std::vector<std::int64_t> ids, std::string target);
  asio::awaitable<Result<std::vector<Delivery>>> Following(std::string target, std::int64_t afterId,
                                                           std::int64_t until, std::size_t most);

  // Bytes held, as last counted by the spool's thread (for the size limit and metrics).
  std::int64_t bytes() const { return bytes_.load(); }
  std::int64_t depth() const { return depth_.load(); }
  // Arrival (Unix milliseconds) of the oldest delivery held; 0 when empty.
  std::int64_t oldest() const { return oldest_.load(); }

 private:
  struct Job {
    bool synced;
    std::function<void(Store&)> run;
    std::function<void(const Error&)> done;
  };
  using Clock = std::chrono::steady_clock;
  explicit Spool(std::unique_ptr<Store> store);
  void submit(Job job);
  void loop();
  void count(const Store::Totals& t);
  // Runs jobs in one transaction, synced when one of them asks or syncDue; with storeMu_.
  Error transact(std::vector<Job>& jobs, bool syncDue, bool& synced);
  // After a commit: when what is not yet on disk must be. With mu_.
  void committed(const Error& err, bool synced);

  std::unique_ptr<Store> store_;
  std::mutex storeMu_;  // the store, and synced_
  bool synced_ = true;  // the store's setting
  std::mutex mu_;       // what follows
  std::condition_variable cv_;
  std::vector<Job> pending_;
  bool stopping_ = false;
  bool unsynced_ = false;  // commits not yet on disk, due there by syncBy_
  Clock::time_point syncBy_;
  std::atomic<std::int64_t> bytes_{0}, depth_{0}, oldest_{0};
  std::thread thread_;
};

}  // namespace brimlet::spool
