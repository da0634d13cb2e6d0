#pragma once
// The Vezov window's click command, which joins the window's click record to the hands-free toggle
// of the dictation engine.
#include "platform/app_handle.hpp"

namespace quillo::ipc {

// Records the click, then toggles hands-free dictation: the start the toggle begins finds the
// click and writes into the application that was in front before it.
void pulse_click_toggle_dictation_cmd(const platform::AppHandle& app);

}  // namespace quillo::ipc
