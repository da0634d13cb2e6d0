/*
 * Records each request and answers from two settings under one mutex: a start failure, which
 * applies to both ways of starting, and a result, which only run returns. Both settings last until
 * they are changed.
 */
#include "platform/fake/fake_processes.hpp"

#include <utility>

namespace quillo::platform::fake {

std::expected<ProcessResult, std::string> FakeProcesses::run(const ProcessRequest& request) {
  std::lock_guard lock(mutex_);
  // Recorded before the failure check, so a refused request still shows up in started(); the flag
  // tells run from spawn_detached.
  started_.push_back(Started{request, false});
  if (start_failure_) return std::unexpected(*start_failure_);
  return result_;
}

std::expected<void, std::string> FakeProcesses::spawn_detached(const ProcessRequest& request) {
  std::lock_guard lock(mutex_);
  started_.push_back(Started{request, true});
  if (start_failure_) return std::unexpected(*start_failure_);
  return {};
}

void FakeProcesses::set_result(ProcessResult result) {
  std::lock_guard lock(mutex_);
  result_ = std::move(result);
}

void FakeProcesses::fail_to_start(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  start_failure_ = std::move(reason);
}

std::vector<FakeProcesses::Started> FakeProcesses::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

}  // namespace quillo::platform::fake
