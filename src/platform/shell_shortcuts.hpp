#pragma once
// The shell's global-shortcut service: its own parsed shortcut and the handler of presses.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.hpp"

namespace quillo::platform {

enum class Modifier : std::uint8_t { shift = 1, control = 2, alt = 4, super = 8 };

// A set of modifiers and one key named by its UI Events `code` value ("KeyV", "Enter", "F5").
struct Shortcut {
  std::uint8_t modifiers = 0;  // bits of Modifier
  std::string code;

  bool has(Modifier m) const { return (modifiers & static_cast<std::uint8_t>(m)) != 0; }
  // The text form: "shift+", "control+", "alt+", "super+" for each modifier present, in that
  // order, then the code: "ctrl+alt+space" gives "control+alt+Space".
  std::string to_string() const;
  bool operator==(const Shortcut&) const = default;
};

// The service's parser. Tokens are joined by "+", trimmed and compared without regard to case.
// Modifiers: ctrl/control, shift, alt/option, super/meta/cmd/command/win (and the portable
// commandorcontrol/cmdorctrl, which is control here). Exactly one key: a letter, a digit, a code
// name ("KeyV", "Digit1", "ArrowUp", "Numpad3"), F1-F24, or a common name ("enter", "space",
// "up", "esc", "pageup", "=", "[" ...). A shortcut without a key is refused.
std::expected<Shortcut, std::string> parse_shortcut(std::string_view text);
// Every code name the parser can produce ("KeyA", "Digit0", "F1", "Numpad0", "ArrowUp", ...).
std::vector<std::string> shortcut_code_names();

enum class ShortcutState { pressed, released };
using ShortcutHandler = std::function<void(const AppHandle&, const Shortcut&, ShortcutState)>;

}  // namespace quillo::platform
