#pragma once
// The application core: start-up (run), the shared state (AppState) and the settings.
#include "app/app_state.hpp"
#include "app/settings.hpp"
#include "platform/shell.hpp"

namespace quillo::app {

// The whole start-up of the desktop program; never returns (the process ends with the exit code
// of the event loop). The command dispatcher sits above the application core, so the program
// entry passes it in.
[[noreturn]] void run(platform::InvokeHandler dispatcher);

}  // namespace quillo::app
