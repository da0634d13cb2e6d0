/*
 * Joins two tasks in turn; both handles are taken by reference and must outlive the wait.
 */
#include "runtime/waits.hpp"

namespace quillo::runtime {

Task<void> join_both(const TaskHandle<void>& first, const TaskHandle<void>& second) {
  [[maybe_unused]] auto first_ended = co_await first.join();
  [[maybe_unused]] auto second_ended = co_await second.join();
}

}  // namespace quillo::runtime
