/*
 * Collects callbacks from any thread under a mutex and runs them when the program ends.
 */
#include "platform/program_end.hpp"

#include <mutex>
#include <vector>

namespace quillo::platform {

namespace {
std::mutex end_mutex;
std::vector<std::function<void()>>& end_work() {
  static std::vector<std::function<void()>> work;
  return work;
}
}  // namespace

void at_program_end(std::function<void()> work) {
  std::lock_guard lock(end_mutex);
  end_work().push_back(std::move(work));
}

void run_program_end() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(end_mutex);
    // Emptying the list under the lock and running the work outside it lets a callback register
    // more without deadlock; such work waits for another call.
    work.swap(end_work());
  }
  for (auto& w : work) w();
}

}  // namespace quillo::platform
