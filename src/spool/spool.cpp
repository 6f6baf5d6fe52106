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
  std::function<Result<std::vector<Delivery>>(Store&)> job = [](Store& s) { return s.Heads(); };
  co_return co_await Run(std::move(job));
}

asio::awaitable<Result<std::optional<Delivery>>> Spool::Load(std::int64_t id) {
  std::function<Result<std::optional<Delivery>>(Store&)> job = [id](Store& s) { return s.Load(id); };
  co_return co_await Run(std::move(job));
}

asio::awaitable<Error> Spool::MarkChunks(std::int64_t id, std::int64_t done) {
  std::function<Result<bool>(Store&)> job = [id, done](Store& s) -> Result<bool> {
    if (Error err = s.MarkChunks(id, done)) return Fail(err);
    return true;
  };
  auto r = co_await Run(std::move(job));
  co_return r ? Error{} : r.error();
}

asio::awaitable<Error> Spool::Reschedule(std::int64_t id, std::int64_t attempts, std::int64_t next,
                                          std::string lastError) {
  std::function<Result<bool>(Store&)> job = [&](Store& s) -> Result<bool> {
    if (Error err = s.Reschedule(id, attempts, next, lastError)) return Fail(err);
    return true;
  };
  auto r = co_await Run(std::move(job));
  co_return r ? Error{} : r.error();
}

asio::awaitable<Result<bool>> Spool::Delete(std::int64_t id) {
  std::function<Result<bool>(Store&)> job = [id](Store& s) { return s.Delete(id); };
  co_return co_await Run(std::move(job));
}

}  // namespace brimlet::spool
