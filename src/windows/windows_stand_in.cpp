/*
 * A menu choice ends as one log line with its item id; icon events are accepted and do nothing.
 */
#include "windows/windows_stand_in.hpp"
#include "log/log.hpp"

namespace quillo::windows {

void on_tray_menu_event(const platform::AppHandle&, std::string_view item_id) {
  log::info(log::target::lib, "Tray menu item {} chosen: tray actions are not built yet", item_id);
}

void on_tray_icon_event(const platform::AppHandle&, const platform::TrayEvent&) {}

}  // namespace quillo::windows
