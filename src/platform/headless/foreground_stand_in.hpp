#pragma once
#include <memory>

#include "platform/foreground.hpp"

namespace quillo::platform::headless {

// The foreground-window query of a desktop without windows.
std::shared_ptr<ForegroundWindow> make_foreground_stand_in();

}  // namespace quillo::platform::headless
