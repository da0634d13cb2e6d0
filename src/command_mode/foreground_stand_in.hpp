#pragma once
// Production placeholder for the foreground application's process name until the context
// capture's foreground query is there: this desktop reports no foreground window.
#include <optional>
#include <string>

namespace quillo::command_mode {

std::optional<std::string> foreground_process_stand_in();

}  // namespace quillo::command_mode
