// Start at login on a freedesktop.org desktop: the session starts every entry of
// $XDG_CONFIG_HOME/autostart/*.desktop that is not hidden. An entry switched off is kept, with
// Hidden=true (what the desktops' settings write) and X-GNOME-Autostart-enabled=false, so that its
// state survives and the user's own choice in the desktop's settings can be told apart from a
// missing entry.
#include <fmt/core.h>

#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

#include "platform/login_items.hpp"
#include "platform/paths.hpp"
#include "platform/posix/url_scheme.hpp"

namespace quillo::platform {
namespace fs = std::filesystem;

namespace {

std::expected<fs::path, std::string> entry_path(const LoginItem& item) {
  auto config = config_home_dir();
  if (!config) return std::unexpected(config.error());
  return *config / "autostart" / fmt::format("{}.desktop", item.id);
}

std::expected<std::string, std::string> exec_value(const LoginItem& item) {
  return posix::desktop_exec_word(item.program.string());
}

// Spaces and tabs around a line, a key or a value, which desktop files ignore; any other
// character (a no-break space ending the program's path, say) is part of the value.
std::string_view trim_blanks(std::string_view s) {
  const std::size_t start = s.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(" \t") - start + 1);
}

// The keys of the [Desktop Entry] group (the first value of each; localised keys are keys of
// their own) with their values as written, as desktop files are read: comments, blank lines and
// other groups skipped.
std::map<std::string, std::string, std::less<>> desktop_entry_keys(const std::string& text) {
  std::map<std::string, std::string, std::less<>> keys;
  std::istringstream in(text);
  bool in_entry = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string_view trimmed = trim_blanks(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    if (trimmed.front() == '[') {
      in_entry = trimmed == "[Desktop Entry]";
      continue;
    }
    const std::size_t equals = trimmed.find('=');
    if (!in_entry || equals == std::string_view::npos) continue;
    keys.emplace(std::string(trim_blanks(trimmed.substr(0, equals))),
                 std::string(trim_blanks(trimmed.substr(equals + 1))));
  }
  return keys;
}

// A boolean key: "true"/"false" (and the older "1"/"0"); none when absent or anything else.
std::optional<bool> boolean_key(const std::map<std::string, std::string, std::less<>>& keys,
                                std::string_view key) {
  const auto found = keys.find(key);
  if (found == keys.end()) return std::nullopt;
  if (found->second == "true" || found->second == "1") return true;
  if (found->second == "false" || found->second == "0") return false;
  return std::nullopt;
}

}  // namespace

std::expected<LoginItemState, std::string> login_item_state(const LoginItem& item) {
  auto path = entry_path(item);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (fs::symlink_status(*path, ec).type() == fs::file_type::not_found) return LoginItemState::missing;
  auto text = read_file(*path);
  if (!text) return std::unexpected(text.error());
  const auto keys = desktop_entry_keys(*text);
  if (boolean_key(keys, "Hidden") == true || boolean_key(keys, "X-GNOME-Autostart-enabled") == false)
    return LoginItemState::disabled;
  // A program path that no entry can hold makes every entry another program's.
  const auto exec = keys.find("Exec");
  const auto own = exec_value(item);
  return exec != keys.end() && own && exec->second == *own ? LoginItemState::enabled : LoginItemState::stale;
}

std::expected<void, std::string> write_login_item(const LoginItem& item, bool enabled) {
  auto path = entry_path(item);
  if (!path) return std::unexpected(path.error());
  const auto exec = exec_value(item);
  if (!exec) return std::unexpected(exec.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec)
    return std::unexpected(fmt::format("cannot create {}: {}", path->parent_path().string(), ec.message()));
  std::string entry = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled={}\n",
      item.name, *exec, enabled ? "true" : "false");
  if (!enabled) entry += "Hidden=true\n";
  // The desktop's session reads it: readable by all, written by the user alone.
  return write_file_atomic(*path, entry, 0644);
}

}  // namespace quillo::platform
