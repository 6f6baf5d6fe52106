/*
 * Runs each task on a worker thread, reusing the most recently idle worker or starting a new one.
 * Workers sit in a std::list, so the iterators kept in idle_, finished_ and by each thread stay
 * valid through inserts, erases and splices. A worker idle past idle_timeout_ files itself in
 * finished_, and the next Submit joins and erases it under the lock.
 */
#include "smtp/server/worker_pool.hpp"

#include <algorithm>
#include <system_error>

namespace brimlet::smtp::server {

void WorkerPool::Shutdown() {
  WorkerList workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto it : idle_) it->wake.notify_one();
    idle_.clear();
    finished_.clear();
    workers.splice(workers.end(), workers_);
  }
  // Joined after unlocking, because each worker relocks mutex_ after its task before it can
  // return.
  for (auto& w : workers) w.thread.join();
}

void WorkerPool::ReapLocked() {
  for (auto it : finished_) {
    it->thread.join();
    workers_.erase(it);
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
  if (!idle_.empty()) {
    auto w = idle_.back();
    idle_.pop_back();
    w->task = std::move(task);
    // A worker with a task never leaves, so it can be woken after unlocking.
    lock.unlock();
    w->wake.notify_one();
    return;
  }
  workers_.emplace_back();
  auto self = std::prev(workers_.end());
  self->task = std::move(task);
  try {
    self->thread = std::thread([this, self] { Work(self); });
  } catch (const std::system_error&) {
    Task t = std::move(self->task);
    workers_.erase(self);
    lock.unlock();
    t();
  }
}

std::size_t WorkerPool::Size() {
  std::lock_guard lock(mutex_);
  return workers_.size() - finished_.size();
}

void WorkerPool::Work(WorkerList::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    Task task = std::move(self->task);
    self->task = nullptr;
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    // Shutdown has already cleared idle_ and taken this worker into its own list, so a stopping
    // worker just returns and is joined there.
    if (stopping_) return;
    idle_.push_back(self);
    bool handed = self->wake.wait_for(lock, idle_timeout_, [&] { return self->task != nullptr || stopping_; });
    if (self->task) continue;
    if (!handed) {
      // Nobody handed this worker a task in time: it leaves the idle list and ends.
      idle_.erase(std::find(idle_.begin(), idle_.end(), self));
      finished_.push_back(self);
    }
    return;
  }
}

}  // namespace brimlet::smtp::server
