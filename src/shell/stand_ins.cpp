/*
 * Draws the tray picture and resets the bar's window and flags; the other functions log a line or
 * do nothing. render_tray_icon starts from an all-zero, so transparent, buffer and paints one
 * opaque rectangle per bar. The flags that hide_quillo_bar clears live in the AppState shared
 * through the app handle.
 */
#include <algorithm>
#include <cmath>

#include "app/app_state.hpp"
#include "log/log.hpp"
#include "shell/shell.hpp"

namespace quillo::shell {
namespace {

constexpr int icon_size = 44;
constexpr int bar_width = 4;
constexpr int bar_pitch = 5;       // bar and one pixel of gap: nine bars fill 44 pixels
constexpr int min_bar_height = 2;  // a silent bar still shows as a dot

}  // namespace

void pulse_position_thread(platform::AppHandle) {
  log::info(log::target::lib, "Vezov hover monitor is not built yet");
}

void pulse_theme_thread(platform::AppHandle) {
  log::info(log::target::lib, "Vezov fullscreen and taskbar-theme watcher is not built yet");
}

runtime::Task<void> update_check_task(platform::AppHandle) {
  log::info(log::target::lib, "Update checks are not built yet");
  co_return;
}

std::vector<std::uint8_t> render_tray_icon(const std::array<double, 9>& heights) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(icon_size) * icon_size * 4, 0);
  for (int bar = 0; bar < 9; ++bar) {
    // std::clamp lets NaN through and rounding it gives no defined number, so NaN is drawn as 0.
    const double h = std::isnan(heights[bar]) ? 0.0 : std::clamp(heights[bar], 0.0, 1.0);
    const int height = std::max(min_bar_height, static_cast<int>(std::lround(h * icon_size)));
    // A height of 0.5 gives 22 rows from row 11 to 32; an odd height leaves the spare row below.
    const int top = (icon_size - height) / 2;
    for (int y = top; y < top + height; ++y) {
      // The last bar covers columns 40 to 43, the picture's right edge.
      for (int x = bar * bar_pitch; x < bar * bar_pitch + bar_width; ++x) {
        std::uint8_t* pixel = &rgba[(static_cast<std::size_t>(y) * icon_size + x) * 4];
        std::fill(pixel, pixel + 4, std::uint8_t{255});
      }
    }
  }
  return rgba;
}

void on_tray_menu_event(const platform::AppHandle&, std::string_view item_id) {
  log::info(log::target::lib, "Tray menu item {} chosen: tray actions are not built yet", item_id);
}

void on_tray_icon_event(const platform::AppHandle&, const platform::TrayEvent&) {}

void hide_quillo_bar(const platform::AppHandle& app) {
  // The flags below are cleared even when there is no window or hiding it fails.
  if (auto bar = app->window("quillo-bar")) (void)bar->hide();
  auto& state = app->state<app::AppState>();
  state.pulse_visible = false;
  state.pulse_hovered = false;
  state.pulse_hidden_fullscreen = false;
}

}  // namespace quillo::shell
