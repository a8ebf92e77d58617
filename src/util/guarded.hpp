// A value and the mutex that guards it, as one object: every access runs under the lock, so no
// call site can touch the value without it. For small shared cells (a current setting, a
// registered handler, a list that threads append to); a structure whose fields are guarded by
// different locks keeps its own mutexes.
#pragma once

#include <mutex>
#include <utility>

namespace orvik {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs fn(value) under the lock and answers what fn answers. fn must not call back into this
  // object.
  template <typename Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

  // A copy of the value.
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // Replaces the value.
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  // Replaces the value and answers the one it held.
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    std::swap(value_, value);
    return value;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace orvik
