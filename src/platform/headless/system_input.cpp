// The input services of a build without a desktop input backend: the stand-ins.
#include "platform/headless/clipboard_stand_in.hpp"
#include "platform/headless/foreground_stand_in.hpp"
#include "platform/headless/input_stand_ins.hpp"

namespace quillo::platform {

// The static is set up on the first call, once even when threads race, and each caller gets that
// same hook, so stop() from one thread reaches the loop another one runs.
std::shared_ptr<KeyboardHook> system_keyboard_hook() {
  static const std::shared_ptr<KeyboardHook> hook = headless::make_keyboard_hook_stand_in();
  return hook;
}

std::shared_ptr<KeySimulator> make_system_key_simulator() { return headless::make_key_simulator_stand_in(); }

std::shared_ptr<Clipboard> make_system_clipboard() { return headless::make_clipboard_stand_in(); }

// There is no primary selection here, so callers must handle null.
std::shared_ptr<Clipboard> make_system_primary_selection() { return nullptr; }

std::shared_ptr<ForegroundWindow> make_system_foreground_window() {
  return headless::make_foreground_stand_in();
}

}  // namespace quillo::platform
