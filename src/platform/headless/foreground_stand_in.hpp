#pragma once
// The foreground-window query of a desktop without windows: there is never a foreground window,
// the pointer stands at the origin and the window functions answer nothing.
#include <memory>

#include "platform/foreground.hpp"

namespace quillo::platform::headless {

std::shared_ptr<ForegroundWindow> make_foreground_window_stand_in();

}  // namespace quillo::platform::headless
