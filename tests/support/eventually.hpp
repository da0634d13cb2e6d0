#pragma once
// Waits (real time) until `done` holds, checking every `step` (a millisecond unless the check
// itself is costly: a program run, a bus call); false once `limit` has passed. For outcomes that
// other threads or processes bring about: the limit is generous, so a loaded machine does not
// fail a test that is right.
#include <chrono>
#include <thread>

namespace quillo::test {

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace quillo::test
