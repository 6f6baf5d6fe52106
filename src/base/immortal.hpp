#pragma once
// A function-local object that is never destroyed, for process-wide services that
// threads may still use while the process exits.

#include <new>
#include <utility>

namespace brimlet {

template <class T>
class Immortal {
 public:
  template <class... A>
  explicit Immortal(A&&... args) {
    new (&storage_) T(std::forward<A>(args)...);
  }
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(&storage_)); }
  const T& get() const { return *std::launder(reinterpret_cast<const T*>(&storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace brimlet
