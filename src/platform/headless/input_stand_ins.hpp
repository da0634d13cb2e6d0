#pragma once
// The stand-ins of the keyboard hook and the key simulator for a desktop without a key source:
// the hook installs and waits, but no event ever arrives; the simulator opens no session.
#include <memory>

#include "platform/keyboard_hook.hpp"
#include "platform/keys.hpp"

namespace quillo::platform::headless {

std::shared_ptr<KeyboardHook> make_keyboard_hook_stand_in();
std::shared_ptr<KeySimulator> make_key_simulator_stand_in();

}  // namespace quillo::platform::headless
