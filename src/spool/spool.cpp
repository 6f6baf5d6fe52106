#include "spool/spool.hpp"

namespace brimlet::spool {

Result<std::unique_ptr<Spool>> Spool::Open(const std::string& dir) {
  auto store = Store::Open(dir);
  if (!store) return Fail(store.error());
  return std::unique_ptr<Spool>(new Spool(std::move(*store)));
}

Spool::Spool(std::unique_ptr<Store> store) : store_(std::move(store)) {
  count();
  thread_ = std::thread([this] { loop(); });
}

Spool::~Spool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void Spool::count() {
  if (auto t = store_->Count()) {
    depth_ = t->count;
    bytes_ = t->bytes;
  }
}

void Spool::submit(Job job) {
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void Spool::loop() {
  for (;;) {
    std::vector<Job> batch;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;
      batch.swap(pending_);
    }
    Error err = store_->Begin();
    if (!err) {
      for (auto& job : batch) job.run(*store_);
      err = store_->Commit();
      if (err) store_->Rollback();
    }
    count();
    for (auto& job : batch) job.done(err);
  }
}

}  // namespace brimlet::spool
