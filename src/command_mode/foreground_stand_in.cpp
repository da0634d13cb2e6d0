/*
 * Reports no foreground process name, whatever application is in front.
 */
#include "command_mode/foreground_stand_in.hpp"

namespace quillo::command_mode {

std::optional<std::string> foreground_process_stand_in() { return std::nullopt; }

}  // namespace quillo::command_mode
