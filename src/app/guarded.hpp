#pragma once
// Guarded<T>: one value behind its own mutex (AppState's members and the records built like them).
#include <mutex>
#include <type_traits>
#include <utility>

namespace quillo::app {

// A value behind its own mutex. The callable of with() runs under the lock: keep it to the read
// or change of this one value, and never await inside it.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // A copy of the value.
  T get() const requires std::is_copy_constructible_v<T> {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // The old value is released after the lock, so a destructor that takes time holds nobody up.
  void set(T value) { [[maybe_unused]] T old = replace(std::move(value)); }
  // Puts `value` in and hands back what was there.
  T replace(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }
  // Takes the value out, leaving an empty (default) one.
  T take() { return replace(T{}); }
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace quillo::app
