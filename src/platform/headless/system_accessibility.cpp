// A build without an accessibility backend reads no application: the stand-in.
#include "platform/headless/accessibility_stand_in.hpp"

namespace quillo::platform {

std::shared_ptr<Accessibility> make_system_accessibility() { return headless::make_accessibility_stand_in(); }

}  // namespace quillo::platform
