#pragma once
// The Vezov window: the small floating pill that shows whether the program listens, writes or
// rests. It does not exist at start-up; the first show creates it, and from then on it is only
// hidden and shown again. Its default place is centred on the work area of the primary monitor
// (the one holding the point (0, 0)), 8 logical pixels above the work area's bottom.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state_fwd.hpp"
#include "platform/app_handle.hpp"
#include "platform/desktop.hpp"
#include "platform/shell_windows.hpp"
#include "runtime/runtime.hpp"
#include "vezov/pulse_label.hpp"

namespace quillo::vezov {

inline constexpr std::string_view pulse_page = "quillo-bar.html";
inline constexpr platform::LogicalSize pulse_collapsed_size{120, 80};
inline constexpr platform::LogicalSize pulse_expanded_size{248, 30};

// The primary monitor: "Monitor error: {}" when the desktop cannot be read, "No primary monitor"
// when no monitor holds (0, 0).
std::expected<platform::Monitor, std::string> primary_monitor();

// The default logical position of a Vezov window of `width` x `height` logical pixels.
std::expected<platform::LogicalPosition, std::string> pulse_position(const platform::AppHandle& app,
                                                                     double width, double height);

// Creates the window at the logical position: transparent, undecorated, always on top, without a
// task-bar button, never focused, shown at once; then tells the pages it takes mouse input and
// sets `pulse_visible`. The error is "Failed to create Vezov window: {}".
std::expected<std::shared_ptr<platform::Window>, std::string> create_pulse_window(
    const platform::AppHandle& app, double x, double y);

// Makes the window exist and be on screen; a window already visible is left as it is.
std::expected<void, std::string> ensure_pulse_visible(const platform::AppHandle& app);

// Sends `pulse-interactive-sync` {"interactive": true} to every window; a failure is ignored.
void emit_pulse_interactive_sync(const platform::AppHandle& app);

// The commands of the pages. Failures of single window calls are ignored.
// Places the window at its default collapsed place and shows it, creating it when missing;
// without an access token it hides the window instead and answers "Not authenticated".
runtime::Task<std::expected<void, std::string>> show_quillo_bar(platform::AppHandle app);
// Hides the window when it exists and clears the Vezov flags and the pre-click target.
void hide_quillo_bar(const platform::AppHandle& app);
// Moves the window to the default place for the size it has now.
runtime::Task<std::expected<void, std::string>> reset_pulse_position(platform::AppHandle app);
// true: the window takes mouse input; false: clicks and the pointer pass through it.
void set_pulse_interactive(const platform::AppHandle& app, bool interactive);
// Records a click on the window now (read by the main-window rule and the dictation start).
void record_pulse_click(app::AppState& state);
void set_pulse_click_instant(app::AppState& state);

}  // namespace quillo::vezov
