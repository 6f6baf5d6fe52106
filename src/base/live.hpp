#pragma once
// A value that a reload replaces whole, read from many threads: a reader keeps the snapshot it
// took for as long as it needs it (a transaction with the routes it started with, say).

#include <memory>
#include <mutex>
#include <utility>

namespace brimlet {

template <class T>
class Live {
 public:
  explicit Live(std::shared_ptr<const T> value) : value_(std::move(value)) {}

  std::shared_ptr<const T> Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Set(std::shared_ptr<const T> value) {
    {
      std::lock_guard lock(mu_);
      value_.swap(value);
    }
    // The old value, if no reader holds it, goes here, outside the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
};

}  // namespace brimlet
