#pragma once
// Stand-in for the windows subsystem's update check that the setup step starts: it logs that it is
// not built yet.

#include "platform/shell.hpp"
#include "runtime/runtime.hpp"

namespace quillo::windows {

// Stand-in: logs once and ends.
runtime::Task<void> update_check_task(platform::AppHandle app);

}  // namespace quillo::windows
