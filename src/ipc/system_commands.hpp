#pragma once
// The commands whose whole body is small and lies in the command layer: facts about the program
// and the system, links and system pages, and two developer aids.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "platform/app_handle.hpp"
#include "platform/shell_windows.hpp"
#include "runtime/runtime.hpp"

namespace quillo::ipc {

inline constexpr std::string_view fix_accessibility_answer = "Not needed on this platform";

std::string get_version();
// True in a developer build (the build's QUILLO_DEV_BUILD switch).
bool is_dev_build();
// Resolves the calling page's window; in a developer build it then opens the window's web
// inspector, in any other build nothing.
std::expected<void, std::string> open_devtools(const platform::AppHandle& app, std::string_view window_label);
std::expected<void, std::string> open_devtools(const platform::AppHandle& app, std::string_view window_label,
                                               bool developer_build);
// The foreground application's name as the dictation target takes it ("notepad"); none when the
// query fails, nothing is in front or its program cannot be read.
std::optional<std::string> get_active_window_name();
// The command's form: the query (which waits for the desktop's answer) on the blocking pool.
runtime::Task<std::optional<std::string>> get_active_window_name_task(platform::AppHandle app);
json::OrderedJson check_permissions_cmd();
void request_mic_permission();
// Sends "update-available" with `version` to every window, as an update check would.
void emit_fake_update(const platform::AppHandle& app, const std::string& version);

// The default logical position of a Vezov window of the given logical width and height, or the
// placement's error text.
using PulsePlacement = std::function<std::expected<platform::LogicalPosition, std::string>(
    const platform::AppHandle&, double, double)>;
// Switches the Vezov window between the expanded pill (248 x 30) and the collapsed one (120 x 80)
// at the default place for that size: hidden while it changes, then shown. Without a Vezov
// window nothing happens; a failed size or position leaves the window hidden.
std::expected<void, std::string> sync_pulse_window(const platform::AppHandle& app, bool expanded);
std::expected<void, std::string> sync_pulse_window(const platform::AppHandle& app, bool expanded,
                                                   const PulsePlacement& place);

// The host of the site links may open: the build's site URL's host.
std::string site_host();
// Opens an https link of the site's own host in the default browser, the text unchanged.
std::expected<void, std::string> open_url(const platform::AppHandle& app, const std::string& url);
// Opens the privacy settings page for "Privacy_Microphone" or "Privacy_Accessibility".
std::expected<void, std::string> open_system_settings(const platform::AppHandle& app,
                                                      const std::string& pane);

}  // namespace quillo::ipc
