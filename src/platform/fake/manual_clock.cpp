/*
 * Keeps virtual time and a map of jobs sorted by due time, then by scheduling number; sleeping and
 * advancing both run due jobs through advance().
 */
#include "platform/fake/manual_clock.hpp"

#include <algorithm>

namespace quillo::platform::fake {

BlockingClock::TimePoint ManualClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::sleep_for(Duration duration) {
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
  }
  advance(duration);
}

void ManualClock::run_later(Duration delay, std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.emplace(std::pair{now_ + delay, next_job_++}, std::move(job));
}

void ManualClock::advance(Duration duration) {
  std::unique_lock lock(mutex_);
  const TimePoint target = now_ + duration;
  // The map is read afresh each round, so a job scheduled by another job still runs here if due by
  // the target.
  while (!jobs_.empty() && jobs_.begin()->first.first <= target) {
    auto node = jobs_.extract(jobs_.begin());
    now_ = std::max(now_, node.key().first);
    lock.unlock();
    node.mapped()();  // may sleep on this clock itself
    lock.lock();
  }
  // Never moves back: if a job due at 30 sleeps 200 during advance(100) from 0, time stays at 230.
  now_ = std::max(now_, target);
}

BlockingClock::Duration ManualClock::elapsed() {
  std::lock_guard lock(mutex_);
  return now_ - start_;
}

std::vector<BlockingClock::Duration> ManualClock::sleeps() {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

std::size_t ManualClock::pending_jobs() {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

}  // namespace quillo::platform::fake
