// The headless backend's desktop: one simulated monitor, a dark colour scheme, and no windows.
#include "platform/desktop.hpp"
#include "platform/headless/foreground_stand_in.hpp"

namespace quillo::platform {

std::shared_ptr<Desktop> make_system_desktop() { return std::make_shared<SimulatedDesktop>(); }

std::shared_ptr<ForegroundWindow> make_system_foreground_window() {
  return headless::make_foreground_stand_in();
}

}  // namespace quillo::platform
