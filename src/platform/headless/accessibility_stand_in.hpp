#pragma once
// The accessibility backend of a desktop without an accessibility tree: every automation
// object fails to be created, so every read of the focused field finds nothing.
#include <memory>

#include "platform/accessibility.hpp"

namespace quillo::platform::headless {

std::shared_ptr<Accessibility> make_accessibility_stand_in();

}  // namespace quillo::platform::headless
