/*
 * Passes a single value from one sender to one receiver through a jointly owned state block, whose
 * mutex guards everything in it. Sending stores the value, marks the sender gone and wakes the
 * waiters; dropping the sender does the same without a value. A waiting receiver rechecks the
 * state after each wake-up, so it ends with either the value or nullopt. Dropping the receiver
 * makes a later send return false.
 */
#pragma once
// Oneshot: one value, once.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/task.hpp"

namespace quillo::runtime {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  WaitList waiters;
  std::optional<T> value;
  // Cleared by a send as well as by a drop, so false alone does not mean that nothing was sent.
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&& other) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    // Takes the old state and releases it on return, so a receiver waiting on the overwritten
    // channel sees closed.
    OneshotSender gone(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  // Dropped without sending: the receiver sees closed.
  ~OneshotSender() { release(); }

  // Consumes the sender: `std::move(tx).send(v)`. False when the receiver is gone.
  bool send(T value) && {
    // Emptying the member leaves the destructor nothing to release; the local keeps the mutex
    // alive until the lock is gone.
    auto state = std::move(state_);
    if (!state) return false;
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    // Notifying before the value is stored is fine, since a waiter needs this mutex to look. If
    // storing throws, the waiter still ends, with nullopt.
    state->waiters.notify_all();
    if (!state->receiver_alive) return false;
    state->value.emplace(std::move(value));
    // True means stored, not received: the receiver may yet be dropped with the value untaken.
    return true;
  }
  // For signals: `std::move(tx).send()`.
  bool send() && requires std::is_same_v<T, std::monostate> {
    return std::move(*this).send(std::monostate{});
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->waiters.notify_all();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&& other) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    OneshotReceiver gone(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->value.reset();
  }

  // The value; nullopt when the sender was dropped without sending (or the value was taken).
  Task<std::optional<T>> wait() {
    // The coroutine's own reference keeps the mutex and list alive if the receiver is moved or
    // destroyed while this is suspended.
    auto state = state_;
    std::unique_lock lock(state->mutex);
    for (;;) {
      // Checked before sender_alive, because a send clears that flag too; the other order would
      // lose a sent value.
      if (state->value) co_return std::exchange(state->value, std::nullopt);
      if (!state->sender_alive) co_return std::nullopt;
      co_await state->waiters.wait(lock);
    }
  }
  // Never waits; nullopt may mean not sent yet, dropped or already taken. Must not be called on a
  // moved-from receiver.
  std::optional<T> try_take() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }
  // Stays false when the sender is dropped unsent, so polling this alone cannot detect closure.
  bool is_ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// A signal is a oneshot without a value: `auto [done, on_done] = signal();`,
// `std::move(done).send();`, `if (co_await on_done.wait())` (nullopt: dropped unsignalled).
using SignalSender = OneshotSender<std::monostate>;
using SignalReceiver = OneshotReceiver<std::monostate>;
inline std::pair<SignalSender, SignalReceiver> signal() { return oneshot<std::monostate>(); }

}  // namespace quillo::runtime
