#pragma once
// Start at login and the program's URL scheme: per-user registrations in the current user's
// registry. Start at login is two values named after the product, the command line under the Run
// key and the on/off switch under StartupApproved\Run; the URL scheme is four values under
// Software\Classes. Everything goes through platform::Registry, so every backend writes the same
// keys, value names, types and bytes.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/url_scheme.hpp"
#include "platform/app_handle.hpp"
#include "platform/login_items.hpp"
#include "platform/registry.hpp"

namespace quillo::app {

inline constexpr std::string_view run_key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view startup_approved_run_key =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// The running program's resolved path as plain text (see normalize_exe_path_text), or
// "Failed to resolve current exe: {}".
std::expected<std::string, std::string> quoted_exe_path();
// A path text without double quotes and without the verbatim prefix: "\\?\UNC\server\x" gives
// "\\server\x", "\\?\C:\x" gives "C:\x".
std::string normalize_exe_path_text(std::string_view path);
// quoted_exe_path() between double quotes, or its error.
std::expected<std::string, std::string> autostart_command();

// What StartupApproved\Run holds for an entry the program switches on (0x02 and eleven zeros),
// and for one it switches off: 03 00 00 00 and the switch-off time as a little-endian Windows
// file time (100 ns units since 1601), the form the system writes itself.
std::vector<std::uint8_t> startup_approved_enabled();
std::vector<std::uint8_t> startup_approved_disabled(std::uint64_t file_time);
// Now, as a Windows file time.
std::uint64_t file_time_now();

// Writes (enabled) or removes (disabled) the Run value and sets the StartupApproved switch.
// Errors: "Failed to open Run key: {}", the command's error, "Failed to enable autostart: {}",
// "Failed to disable autostart: {}". A failed StartupApproved write never fails the call.
std::expected<void, std::string> write_autostart_entry(platform::Registry& registry,
                                                       std::string_view product_name, bool enabled);

// Whether start at login is on: the Run value names this program (quoted or bare) and the
// StartupApproved switch does not say off. Never an error: one is logged and reads as off.
bool get_autostart(platform::Registry& registry, std::string_view product_name);

// The start-up check on every launch after the first.
enum class AutostartEntry {
  current,           // present and naming this program, quoted
  missing_or_stale,  // to be rewritten
  switched_off,      // StartupApproved says off: the user's choice, left alone
};
// Errors only when the expected command line cannot be built.
std::expected<AutostartEntry, std::string> inspect_autostart_entry(platform::Registry& registry,
                                                                   std::string_view product_name);

// The URL scheme's four values, in order; the first failure ends the registration. `exe_path`
// is the program's path as text.
std::expected<void, std::string> write_url_scheme(platform::Registry& registry, std::string_view scheme,
                                                  std::string_view identifier, std::string_view exe_path);
// The running program's path for the URL scheme, with a "\\?\" before a drive path removed.
std::expected<std::string, std::string> url_scheme_exe_path();

// The desktop's own start-at-login entry for this program (platform/login_items.hpp), kept beside
// the registry values: the entry is what the desktop starts at login.
std::expected<platform::LoginItem, std::string> login_item(std::string_view identifier,
                                                           std::string_view product_name);
// The start-up side of the entry, after the setup step's registry write or check: a missing or
// stale entry is written switched on, but one switched off (here or in the desktop's settings) is
// left off; only the user's own toggle (set_autostart) switches it on again.
std::expected<void, std::string> keep_login_item(std::string_view identifier, std::string_view product_name);

// The commands get_autostart and set_autostart, on this machine's registry and the desktop's
// entry: on only when both say on; set_autostart writes the registry values, then the entry, and
// reports an entry that cannot be written with the Run value's error texts.
bool get_autostart(const platform::AppHandle& app);
std::expected<void, std::string> set_autostart(const platform::AppHandle& app, bool enabled);

}  // namespace quillo::app
