#pragma once
// A BlockingClock for tests: time moves only when a thread sleeps on it or the test advances
// it, and delayed jobs run on the advancing thread when their time comes, in time order. So a
// paste's waits and its delayed restore happen at exact times and take no real time.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/blocking_clock.hpp"

namespace quillo::platform::fake {

class ManualClock final : public BlockingClock {
 public:
  TimePoint now() override;
  // Moves time on by `duration` (running the jobs that fall due meanwhile); recorded.
  void sleep_for(Duration duration) override;
  void run_later(Duration delay, std::function<void()> job) override;

  // Moves time on by `duration`, running every job due by then.
  void advance(Duration duration);
  // Time passed since the clock was made.
  Duration elapsed();
  // Every sleep_for so far, in order.
  std::vector<Duration> sleeps();
  std::size_t pending_jobs();

 private:
  std::mutex mutex_;
  const TimePoint start_ = std::chrono::steady_clock::now();
  TimePoint now_ = start_;
  std::uint64_t next_job_ = 0;
  std::map<std::pair<TimePoint, std::uint64_t>, std::function<void()>> jobs_;
  std::vector<Duration> sleeps_;
};

}  // namespace quillo::platform::fake
