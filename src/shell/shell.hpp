#pragma once
// Stand-ins for the windows subsystem's pieces that the setup step starts: the two Vezov
// watcher threads, the update check, the tray icon's picture and the tray handlers. Only the
// tray picture does its real work; the rest log that they are not built yet.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"
#include "runtime/runtime.hpp"

namespace quillo::shell {

// Stand-ins: log once and end.
void pulse_position_thread(platform::AppHandle app);
void pulse_theme_thread(platform::AppHandle app);
runtime::Task<void> update_check_task(platform::AppHandle app);

// The 44 x 44 RGBA tray picture (4 bytes a pixel, rows top to bottom) of nine bars, left to
// right, each as tall as its height (0 to 1) of the picture and centred on the middle row, on a
// transparent ground. The bars are white: the taskbar theme is not read yet.
std::vector<std::uint8_t> render_tray_icon(const std::array<double, 9>& heights);

// Hides the Vezov window ("quillo-bar") when it exists and clears the Vezov visibility flags of
// the shared state.
void hide_quillo_bar(const platform::AppHandle& app);

// Stand-ins: log the menu item or the tray event.
void on_tray_menu_event(const platform::AppHandle& app, std::string_view item_id);
void on_tray_icon_event(const platform::AppHandle& app, const platform::TrayEvent& event);

}  // namespace quillo::shell
