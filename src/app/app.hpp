#pragma once
// The application core: start-up (run), the shared state (AppState) and the settings.
#include "app/app_state.hpp"
#include "app/settings.hpp"
#include "app/setup.hpp"
#include "platform/shell.hpp"

namespace quillo::app {

// The whole start-up of the desktop program; never returns (the process ends with the exit code
// of the event loop). The command dispatcher and what the setup step starts in the subsystems
// above the application core are passed in by the program entry; the shell comes from `make_shell`
// (the build's backend; page tests pass a test shell).
using ShellFactory = std::function<std::expected<std::shared_ptr<platform::Shell>, std::string>(
    platform::ShellConfig, platform::ShellContext)>;
[[noreturn]] void run(platform::InvokeHandler dispatcher, SetupServices services,
                      ShellFactory make_shell = platform::build_shell);

}  // namespace quillo::app
