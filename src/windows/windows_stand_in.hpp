#pragma once
// Stand-ins for the windows subsystem's pieces that the setup step starts: the two Vezov
// watcher threads, the update check and the tray handlers. They log that they are not built yet.
// The tray picture itself is drawn by app::render_tray_icon (app/tray.hpp).
#include <string_view>

#include "platform/shell.hpp"
#include "runtime/runtime.hpp"

namespace quillo::windows {

// Stand-ins: log once and end.
void pulse_position_thread(platform::AppHandle app);
void pulse_theme_thread(platform::AppHandle app);
runtime::Task<void> update_check_task(platform::AppHandle app);

// Hides the Vezov window ("quillo-bar") when it exists and clears the Vezov visibility flags of
// the shared state.
void hide_quillo_bar(const platform::AppHandle& app);

// Stand-ins: log the menu item or the tray event.
void on_tray_menu_event(const platform::AppHandle& app, std::string_view item_id);
void on_tray_icon_event(const platform::AppHandle& app, const platform::TrayEvent& event);

}  // namespace quillo::windows
