#pragma once
// The fake process runner seen as a script of runs: the answer of the next runs (a result, or the
// error of a program that cannot start) and the requests of the runs so far.
#include <expected>
#include <string>
#include <vector>

#include "platform/fake/fake_processes.hpp"

namespace quillo::test {

inline void answer_runs(platform::fake::FakeProcesses& processes,
                        const std::expected<platform::ProcessResult, std::string>& answer) {
  if (answer) {
    processes.fail_to_start(std::nullopt);
    processes.set_result(*answer);
  } else {
    processes.fail_to_start(answer.error());
  }
}

// The requests of run() in order; detached starts are left out.
inline std::vector<platform::ProcessRequest> runs(const platform::fake::FakeProcesses& processes) {
  std::vector<platform::ProcessRequest> out;
  for (const auto& started : processes.started()) {
    if (!started.detached) out.push_back(started.request);
  }
  return out;
}

}  // namespace quillo::test
