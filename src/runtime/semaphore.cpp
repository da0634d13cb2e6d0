// Semaphore: permits handed directly to the longest waiter on release, so a newcomer never
// overtakes a queued task.
#include "runtime/runtime.hpp"

namespace quillo::runtime {
namespace detail {

struct SemaphoreState {
  explicit SemaphoreState(std::size_t permits)
      : available(permits), waiters(&SemaphoreState::hand_on, this) {}

  // Caller holds `mutex`.
  void release() {
    if (!waiters.notify_one()) ++available;
  }
  // A waiter that was handed a permit but was cancelled gives it back.
  static void hand_on(void* self) { static_cast<SemaphoreState*>(self)->release(); }

  std::mutex mutex;
  std::size_t available;
  WaitList waiters;
};

}  // namespace detail

Permit& Permit::operator=(Permit&& other) noexcept {
  Permit gone(std::move(*this));
  state_ = std::move(other.state_);
  return *this;
}

Permit::~Permit() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->release();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}
Semaphore::~Semaphore() = default;

Task<Permit> Semaphore::acquire() {
  auto state = state_;
  std::unique_lock lock(state->mutex);
  if (state->available > 0) {
    --state->available;
    co_return Permit(state);
  }
  // Woken means a permit was handed over.
  co_await state->waiters.wait(lock);
  co_return Permit(state);
}

Task<std::optional<Permit>> Semaphore::acquire_for(Duration limit) {
  auto state = state_;
  const TimePoint deadline = now() + limit;
  std::unique_lock lock(state->mutex);
  if (state->available > 0) {
    --state->available;
    co_return Permit(state);
  }
  if (co_await state->waiters.wait(lock, deadline) == detail::Wake::timed_out) co_return std::nullopt;
  co_return Permit(state);
}

std::optional<Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->available == 0) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

}  // namespace quillo::runtime
