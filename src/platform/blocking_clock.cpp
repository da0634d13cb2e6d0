/*
 * Provides the one process-wide blocking clock, which reads the steady clock and really sleeps.
 */
#include "platform/blocking_clock.hpp"

#include <thread>
#include <utility>

namespace quillo::platform {
namespace {

class SystemBlockingClock final : public BlockingClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(Duration duration) override { std::this_thread::sleep_for(duration); }
  void run_later(Duration delay, std::function<void()> job) override {
    // Detached, so nothing can join or cancel it: the job must own or share whatever it touches
    // after the delay.
    std::thread([delay, job = std::move(job)] {
      std::this_thread::sleep_for(delay);
      job();
    }).detach();
  }
};

}  // namespace

BlockingClock& system_blocking_clock() {
  static SystemBlockingClock clock;
  return clock;
}

}  // namespace quillo::platform
