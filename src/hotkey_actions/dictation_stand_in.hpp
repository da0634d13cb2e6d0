#pragma once
// Stand-in for the dictation engine's hands-free toggle until it is built.
#include "hotkey_actions/services.hpp"

namespace quillo::hotkey_actions {

// Nothing without an access token; otherwise logs that the toggle is not built.
void toggle_dictation_stand_in(const Handle& app);

}  // namespace quillo::hotkey_actions
