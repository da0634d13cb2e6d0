#include "windows/windows_stand_in.hpp"
#include "app/app_state.hpp"
#include "log/log.hpp"

namespace quillo::windows {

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

void on_tray_menu_event(const platform::AppHandle&, std::string_view item_id) {
  log::info(log::target::lib, "Tray menu item {} chosen: tray actions are not built yet", item_id);
}

void on_tray_icon_event(const platform::AppHandle&, const platform::TrayEvent&) {}

void hide_quillo_bar(const platform::AppHandle& app) {
  if (auto bar = app->window("quillo-bar")) (void)bar->hide();
  auto& state = app->state<app::AppState>();
  state.pulse_visible = false;
  state.pulse_hovered = false;
  state.pulse_hidden_fullscreen = false;
}

}  // namespace quillo::windows
