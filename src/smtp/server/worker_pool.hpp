#pragma once
// Threads for callbacks that may block. A task never waits behind another one:
// when no worker is idle a new thread starts; idle workers end after a while.

#include <chrono>
#include <condition_variable>
#include <deque>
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
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on a worker; if no thread can be started it runs on the caller.
  void Submit(Task task);
  // Waits for every running task and ends all workers; later Submits run inline.
  void Shutdown();

  // Live worker threads (for tests and diagnostics).
  std::size_t Size();

 private:
  void Work(std::list<std::thread>::iterator self);
  void ReapLocked();

  const std::chrono::milliseconds idle_timeout_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::size_t idle_ = 0;  // waiting workers not yet promised a task
  bool stopping_ = false;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> finished_;
};

}  // namespace brimlet::smtp::server
