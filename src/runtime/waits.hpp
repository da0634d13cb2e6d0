#pragma once
// Two small waits that many tasks share: any wait as a branch of a Select, and the end of a pair
// of tasks.
//
//   Select<std::optional<Chunk>, Unit> next(random_source(), [&] { return chunks.recv(); },
//                                            [&] { return as_unit(stop.stopped()); });
//   co_await timeout(2s, join_both(sender, receiver));
#include <type_traits>
#include <utility>

#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace quillo::runtime {

// Completes when `wait` does; its result, if any, is dropped.
template <class R>
Task<Unit> as_unit(Task<R> wait) {
  if constexpr (std::is_void_v<R>) {
    co_await std::move(wait);
  } else {
    [[maybe_unused]] auto dropped = co_await std::move(wait);
  }
  co_return Unit{};
}

// Waits until both tasks have ended, the first one first; their results are ignored.
Task<void> join_both(const TaskHandle<void>& first, const TaskHandle<void>& second);

}  // namespace quillo::runtime
