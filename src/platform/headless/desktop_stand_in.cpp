// The headless backend's desktop: one simulated monitor and a dark colour scheme.
#include "platform/desktop.hpp"

namespace quillo::platform {

std::shared_ptr<Desktop> make_system_desktop() { return std::make_shared<SimulatedDesktop>(); }

}  // namespace quillo::platform
