// The input services of the X11 build: the X11 backends when the display opens (and the shell is
// not forced headless), else the stand-ins, each on its own when only it fails. Picked once, on
// first use, and said once in the log.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "platform/fn_keys.hpp"
#include "platform/headless/clipboard_stand_in.hpp"
#include "platform/headless/foreground_stand_in.hpp"
#include "platform/headless/input_stand_ins.hpp"
#include "platform/x11/x11_input.hpp"

namespace quillo::platform {
namespace {

struct Picked {
  std::shared_ptr<KeyboardHook> hook;
  std::shared_ptr<KeySimulator> keys;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<Clipboard> primary;  // none where the clipboard is a stand-in
  std::shared_ptr<ForegroundWindow> foreground;
};

template <class T>
std::shared_ptr<T> or_stand_in(std::expected<std::shared_ptr<T>, std::string> opened,
                               std::shared_ptr<T> (*stand_in)(), std::string_view what,
                               std::string_view x11_name, std::vector<std::string>& parts) {
  if (opened) {
    parts.push_back(fmt::format("{}: {}", what, x11_name));
    return *opened;
  }
  parts.push_back(fmt::format("{}: stand-in ({})", what, opened.error()));
  return stand_in();
}

Picked pick() {
  Picked picked;
  const char* shell = std::getenv("QUILLOVOICE_SHELL");
  const char* display = std::getenv("DISPLAY");
  const bool headless = shell && std::string_view(shell) == "headless";
  if (headless || !display || !*display) {
    picked = {headless::make_keyboard_hook_stand_in(), headless::make_key_simulator_stand_in(),
              headless::make_clipboard_stand_in(), nullptr, headless::make_foreground_stand_in()};
    log::info(log::target::lib,
              "Desktop input backends: stand-ins ({}): keyboard hook without key events, no key simulator, "
              "clipboard of this program, no foreground window; Fn keys: none",
              headless ? "the shell is headless" : "no X display");
    return picked;
  }
  std::vector<std::string> parts;
  picked.hook = or_stand_in(x11::open_keyboard_hook(), headless::make_keyboard_hook_stand_in, "keyboard hook",
                            "XInput 2 raw events and key grabs", parts);
  picked.keys =
      or_stand_in(x11::open_key_simulator(), headless::make_key_simulator_stand_in, "keys", "XTEST", parts);
  picked.clipboard = or_stand_in(x11::open_clipboard(), headless::make_clipboard_stand_in, "clipboard",
                                 "CLIPBOARD selection", parts);
  x11::hand_over_at_exit(picked.clipboard);
  if (auto primary = x11::open_primary_selection(); primary) picked.primary = *primary;
  picked.foreground =
      or_stand_in(x11::open_foreground_window(), headless::make_foreground_stand_in, "foreground window",
                  x11::has_ewmh() ? "EWMH" : "input focus (no EWMH window manager)", parts);
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : ", ") + part;
  log::info(log::target::lib, "Desktop input backends: X11 on {} ({}); Fn keys: none", display, joined);
  return picked;
}

// Kept for the life of the process: the hook thread and the clipboard's thread may still run
// while static objects are destroyed.
const Picked& picked() {
  static const Picked* const chosen = new Picked(pick());
  return *chosen;
}

}  // namespace

std::shared_ptr<KeyboardHook> system_keyboard_hook() { return picked().hook; }
std::shared_ptr<KeySimulator> make_system_key_simulator() { return picked().keys; }
std::shared_ptr<Clipboard> make_system_clipboard() { return picked().clipboard; }
std::shared_ptr<Clipboard> make_system_primary_selection() { return picked().primary; }
std::shared_ptr<ForegroundWindow> make_system_foreground_window() { return picked().foreground; }

}  // namespace quillo::platform
