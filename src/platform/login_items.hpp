#pragma once
// The desktop's own list of programs it starts when the user logs in, one entry per program. The
// backend the build selects defines these (platform/xdg_autostart/: the freedesktop.org autostart
// entries in $XDG_CONFIG_HOME/autostart).
#include <expected>
#include <filesystem>
#include <string>

namespace quillo::platform {

// A program to start at login: `id` names its entry, `name` is what the desktop's settings show.
struct LoginItem {
  std::string id;
  std::string name;
  std::filesystem::path program;
};

enum class LoginItemState {
  missing,   // no entry
  enabled,   // started at login with the program's own command
  stale,     // started at login, but with another command (the program moved, say)
  disabled,  // kept but not started: switched off by the program or in the desktop's settings
};

std::expected<LoginItemState, std::string> login_item_state(const LoginItem& item);
// Writes the whole entry, started at login (enabled) or kept switched off. A program whose path
// is not UTF-8 is refused with an error and nothing is written: a desktop entry cannot name it
// (and its state is never `enabled`).
std::expected<void, std::string> write_login_item(const LoginItem& item, bool enabled);

}  // namespace quillo::platform
