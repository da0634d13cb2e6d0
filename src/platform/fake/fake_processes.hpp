#pragma once
// A process runner that starts nothing: it keeps every request, answers each run with the result
// the test set, and can refuse to start programs as a missing program would.
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/processes.hpp"

namespace quillo::platform::fake {

class FakeProcesses final : public Processes {
 public:
  struct Started {
    ProcessRequest request;
    bool detached = false;
  };

  std::expected<ProcessResult, std::string> run(const ProcessRequest& request) override;
  std::expected<void, std::string> spawn_detached(const ProcessRequest& request) override;

  // The answer of the next runs.
  void set_result(ProcessResult result);
  // From now on nothing starts: run and spawn_detached fail with `reason` (clear with none).
  void fail_to_start(std::optional<std::string> reason);
  // Every request, in order (refused ones included).
  std::vector<Started> started() const;

 private:
  mutable std::mutex mutex_;
  ProcessResult result_;
  std::optional<std::string> start_failure_;
  std::vector<Started> started_;
};

}  // namespace quillo::platform::fake
