#pragma once
// The X11 backends of the keyboard hook, the key simulator, the clipboard and the foreground
// window, each on a display connection of its own (no X header here). The program picks them in
// system_input.cpp; tests make them on the display of their X server.
#include <expected>
#include <memory>
#include <string>

#include "platform/clipboard.hpp"
#include "platform/foreground.hpp"
#include "platform/keyboard_hook.hpp"
#include "platform/keys.hpp"

namespace quillo::platform::x11 {

// Each fails with a text when the display (DISPLAY when empty) does not open or lacks what the
// backend needs (XInput 2 for the hook, XTEST for the keys, XFIXES for the clipboard).
std::expected<std::shared_ptr<KeyboardHook>, std::string> open_keyboard_hook(const std::string& display = {});
std::expected<std::shared_ptr<KeySimulator>, std::string> open_key_simulator(const std::string& display = {});
std::expected<std::shared_ptr<Clipboard>, std::string> open_clipboard(const std::string& display = {});
// The PRIMARY selection (the text last selected), which xterm and urxvt paste on Shift+Insert, as
// a clipboard of its own. Nothing hands it over at the program's end.
std::expected<std::shared_ptr<Clipboard>, std::string> open_primary_selection(
    const std::string& display = {});
std::expected<std::shared_ptr<ForegroundWindow>, std::string> open_foreground_window(
    const std::string& display = {});

// Makes the clipboard hand the text it owns over when the program ends (to a clipboard manager,
// else to a child process that serves it until another program copies).
void hand_over_at_exit(const std::shared_ptr<Clipboard>& clipboard);

// Whether the display's window manager speaks EWMH (names its check window on the root).
bool has_ewmh(const std::string& display = {});

}  // namespace quillo::platform::x11
