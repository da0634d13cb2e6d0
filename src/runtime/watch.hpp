#pragma once
// Watch: the latest value, observed by many receivers.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/task.hpp"

namespace quillo::runtime {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  WaitList waiters;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
};
}  // namespace detail

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&& other) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    WatchSender gone(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  // Receivers waiting in changed() get false.
  ~WatchSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->waiters.notify_all();
  }

  // Replaces the value and wakes every receiver.
  void send(T value) {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->waiters.notify_all();
  }
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::WatchState<T>> state_;
};

// Copies share the value and keep their own "last seen" mark. The initial value counts as seen.
template <class T>
class WatchReceiver {
 public:
  // True (and marks it seen) once a value newer than the last seen one is there, at once if
  // it already is; false when the sender is gone and nothing newer is there. The receiver
  // must outlive the call.
  Task<bool> changed() {
    auto state = state_;
    std::unique_lock lock(state->mutex);
    for (;;) {
      if (state->version != seen_) {
        seen_ = state->version;
        co_return true;
      }
      if (!state->sender_alive) co_return false;
      co_await state->waiters.wait(lock);
    }
  }
  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  void mark_seen() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace quillo::runtime
