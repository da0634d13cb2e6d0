#pragma once
// Moving a virtual clock forward from inside a task, for test doubles that model calls which
// take time (a slow accessibility tree): synchronous code that reads runtime::now() between
// such calls then sees the time pass, exactly and without waiting.
#include "runtime/runtime.hpp"

namespace quillo::runtime {

// Adds `duration` to the current run time's virtual clock; waiters whose deadline is passed
// wake at the next scheduling point. No effect in real-time mode or outside a run time.
void advance_virtual_clock(Duration duration);

}  // namespace quillo::runtime
