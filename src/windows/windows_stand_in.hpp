#pragma once
// Stand-ins for the windows subsystem's pieces that the setup step starts: the tray handlers.
// They log that they are not built yet.
// The tray picture itself is drawn by app::render_tray_icon (app/tray.hpp).
#include <string_view>

#include "platform/shell.hpp"
#include "runtime/runtime.hpp"

namespace quillo::windows {

// Stand-ins: log the menu item or the tray event.
void on_tray_menu_event(const platform::AppHandle& app, std::string_view item_id);
void on_tray_icon_event(const platform::AppHandle& app, const platform::TrayEvent& event);

}  // namespace quillo::windows
