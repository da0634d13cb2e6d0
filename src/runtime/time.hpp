#pragma once
// Time, through the current run time's clock.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>

#include "runtime/task.hpp"

namespace quillo::runtime {

// The current run time's clock; steady_clock::now() outside a run time.
TimePoint now();
Task<void> sleep_for(Duration duration);
Task<void> sleep_until(TimePoint deadline);

// Runs `task` with a time limit. When the time is up the task is cancelled, and its unwinding
// has finished before TimedOut is returned. An exception from the task (other than its
// cancellation) is rethrown.
template <class T>
Task<std::expected<T, TimedOut>> timeout(Duration limit, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    auto done = std::make_shared<bool>(false);
    if (!co_await detail::run_with_timeout(limit, detail::store_result(std::move(task), done))) {
      co_return std::unexpected(TimedOut{});
    }
    co_return std::expected<void, TimedOut>{};
  } else {
    auto out = std::make_shared<std::optional<T>>();
    if (!co_await detail::run_with_timeout(limit, detail::store_result(std::move(task), out))) {
      co_return std::unexpected(TimedOut{});
    }
    co_return std::move(**out);
  }
}

}  // namespace quillo::runtime
