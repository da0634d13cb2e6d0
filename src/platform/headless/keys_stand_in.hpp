#pragma once
// Stand-in of the key simulator where this build has no input backend: no session opens, so a
// paste or a simulated shortcut fails with a clear error instead of pretending to type.
#include <memory>

#include "platform/keys.hpp"

namespace quillo::platform::headless {

std::shared_ptr<KeySimulator> make_key_simulator_stand_in();

}  // namespace quillo::platform::headless
