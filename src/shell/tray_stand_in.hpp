#pragma once
// Stand-in for the tray animation of the windows subsystem: the idle redraw only.
#include "platform/shell.hpp"

namespace quillo::shell {

// Queues on the main thread a redraw of the tray icon in its idle shape and returns at once;
// failures are ignored. The taskbar theme is not read yet: the bars are white.
void reset_tray_icon(const platform::AppHandle& app);

}  // namespace quillo::shell
