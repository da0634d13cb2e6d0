#pragma once
// Stand-in for the Vezov window placement of the windows subsystem.
#include <expected>
#include <string>

#include "platform/shell.hpp"

namespace quillo::windows {

// The default logical position of a Vezov window of `width` x `height`: centred horizontally on
// the primary monitor, its bottom edge 8 logical pixels above the monitor's bottom. Monitors are
// not read yet: the primary monitor is taken as 1920 x 1080 logical pixels at the origin.
std::expected<platform::LogicalPosition, std::string> pulse_position(const platform::AppHandle& app,
                                                                     double width, double height);

}  // namespace quillo::windows
