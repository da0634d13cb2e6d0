#pragma once
// Channel: bounded, many producers, one consumer.
//
// The channel closes when close() is called on either end or when every Sender is gone. Items
// already buffered are still received after that; only then does recv() report closed. When
// the Receiver is gone, every send fails with closed.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/task.hpp"

namespace quillo::runtime {

template <class T>
class Sender;
template <class T>
class Receiver;

enum class TrySendError { full, closed };

namespace detail {

template <class T>
class ChannelState {
 public:
  explicit ChannelState(std::size_t capacity) : slots_(new std::optional<T>[capacity]), capacity_(capacity) {}

  std::mutex mutex;
  WaitList receiver;  // the one receiver, when it waits for an item
  WaitList senders;   // senders waiting for room
  std::size_t sender_count = 1;
  bool closed = false;
  bool receiver_alive = true;

  bool refuses_sends() const { return closed || !receiver_alive; }
  bool full() const { return size_ == capacity_; }
  bool drained_and_closed() const { return size_ == 0 && (closed || sender_count == 0); }

  void push(T&& item) {
    slots_[(head_ + size_) % capacity_].emplace(std::move(item));
    ++size_;
    receiver.notify_one();
  }
  std::optional<T> pop() {
    if (size_ == 0) return std::nullopt;
    std::optional<T> item(std::move(*slots_[head_]));
    slots_[head_].reset();
    head_ = (head_ + 1) % capacity_;
    --size_;
    senders.notify_one();
    return item;
  }
  void clear() {
    while (pop()) {
    }
  }

 private:
  std::unique_ptr<std::optional<T>[]> slots_;  // ring buffer, allocated once
  std::size_t capacity_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->sender_count;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->sender_count == 0) state_->receiver.notify_one();
  }

  // Never blocks for room and allocates nothing but what moving the item needs, so it may be
  // called from device callbacks. The item is dropped on failure.
  std::expected<void, TrySendError> try_send(T item) {
    std::lock_guard lock(state_->mutex);
    if (state_->refuses_sends()) return std::unexpected(TrySendError::closed);
    if (state_->full()) return std::unexpected(TrySendError::full);
    state_->push(std::move(item));
    return {};
  }

  // Waits for room; false when the channel is closed (the item is dropped).
  Task<bool> send(T item) {
    auto state = state_;
    std::unique_lock lock(state->mutex);
    for (;;) {
      if (state->refuses_sends()) co_return false;
      if (!state->full()) {
        state->push(std::move(item));
        co_return true;
      }
      co_await state->senders.wait(lock);
    }
  }

  // No more sends are accepted by anyone; buffered items stay readable.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->receiver.notify_all();
    state_->senders.notify_all();
  }
  // True when sends can no longer succeed (closed, or the receiver is gone).
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->refuses_sends();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    Receiver gone(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->clear();
    state_->senders.notify_all();
  }

  // The next item; nullopt once the channel is closed and drained. One recv at a time.
  Task<std::optional<T>> recv() {
    auto state = state_;
    std::unique_lock lock(state->mutex);
    for (;;) {
      if (auto item = state->pop()) co_return item;
      if (state->drained_and_closed()) co_return std::nullopt;
      co_await state->receiver.wait(lock);
    }
  }

  // A buffered item, if there is one.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return state_->pop();
  }

  // For threads that are not run-time threads: waits up to `limit` of real time. nullopt when
  // the time ran out or the channel is closed and drained.
  std::optional<T> recv_blocking(Duration limit) {
    detail::expect_blocking_allowed("Receiver::recv_blocking");
    const auto deadline = Clock::now() + limit;
    std::unique_lock lock(state_->mutex);
    for (;;) {
      if (auto item = state_->pop()) return item;
      if (state_->drained_and_closed()) return std::nullopt;
      if (state_->receiver.wait_blocking(lock, deadline) == detail::Wake::timed_out) return state_->pop();
    }
  }

  // No more sends are accepted; buffered items stay readable.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->senders.notify_all();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

namespace detail {
void check_capacity(std::size_t capacity);
}

// A channel holding up to `capacity` items (at least 1; 0 throws std::invalid_argument). The
// buffer is allocated here, once.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  detail::check_capacity(capacity);
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quillo::runtime
