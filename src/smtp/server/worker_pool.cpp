#include "smtp/server/worker_pool.hpp"

namespace brimlet::smtp::server {

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::Shutdown() {
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
    finished_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

void WorkerPool::ReapLocked() {
  for (auto it : finished_) {
    it->join();
    threads_.erase(it);
  }
  finished_.clear();
}

void WorkerPool::Submit(Task task) {
  std::unique_lock lock(mutex_);
  ReapLocked();
  if (stopping_) {
    lock.unlock();
    task();
    return;
  }
  if (idle_ > 0) {
    --idle_;
    queue_.push_back(std::move(task));
    lock.unlock();
    wake_.notify_one();
    return;
  }
  threads_.emplace_back();
  auto self = std::prev(threads_.end());
  try {
    *self = std::thread([this, self] { Work(self); });
  } catch (const std::system_error&) {
    threads_.erase(self);
    lock.unlock();
    task();
    return;
  }
  queue_.push_back(std::move(task));
}

std::size_t WorkerPool::Size() {
  std::lock_guard lock(mutex_);
  return threads_.size() - finished_.size();
}

void WorkerPool::Work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      bool woke = wake_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
      if (!woke || queue_.empty()) {
        // Timed out, or stopping: no task was promised to this worker.
        --idle_;
        if (!stopping_) finished_.push_back(self);
        return;
      }
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace brimlet::smtp::server
