#pragma once
// Time for synchronous code that blocks its thread (the paste's short waits, the delayed
// clipboard restore). Tests inject a manual clock (platform/fake/manual_clock.hpp) so these
// waits are exact and take no real time.
#include <chrono>
#include <functional>

namespace quillo::platform {

class BlockingClock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~BlockingClock() = default;
  virtual TimePoint now() = 0;
  // Blocks the calling thread for `duration`.
  virtual void sleep_for(Duration duration) = 0;
  // Runs `job` after `delay` on a short thread of its own; the caller does not wait.
  virtual void run_later(Duration delay, std::function<void()> job) = 0;
};

// The steady clock and real threads.
BlockingClock& system_blocking_clock();

}  // namespace quillo::platform
