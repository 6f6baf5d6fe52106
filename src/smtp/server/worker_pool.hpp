#pragma once
// Threads for callbacks that may block. A task never waits behind another one:
// it goes to an idle worker, or a new thread starts for it. Idle workers end
// after a while.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace brimlet::smtp::server {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit WorkerPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30))
      : idle_timeout_(idle_timeout) {}
  ~WorkerPool() { Shutdown(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on a worker; if no thread can be started it runs on the caller.
  void Submit(Task task);
  // Waits for every running task and ends all workers; later Submits run inline.
  void Shutdown();

  // Live worker threads (for tests and diagnostics).
  std::size_t Size();

 private:
  struct Worker {
    std::condition_variable wake;
    Task task;  // handed over by Submit while the worker is idle
    std::thread thread;
  };
  using WorkerList = std::list<Worker>;

  void Work(WorkerList::iterator self);
  void ReapLocked();

  const std::chrono::milliseconds idle_timeout_;
  std::mutex mutex_;
  bool stopping_ = false;
  WorkerList workers_;
  std::vector<WorkerList::iterator> idle_;      // most recently idle last
  std::vector<WorkerList::iterator> finished_;  // ended, to be joined
};

}  // namespace brimlet::smtp::server
