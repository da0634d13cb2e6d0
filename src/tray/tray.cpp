/*
 * Assembles the tray: tray_services bundles the picture renderer with the two event handlers, and
 * build_tray copies them, together with the fixed menu, into one config for the shell. The ids in
 * tray_menu are the strings on_tray_menu_event compares, so the two must change together.
 */
#include "tray/tray.hpp"

#include "log/log.hpp"
#include "platform/shell.hpp"
#include "tray/tray_anim.hpp"

namespace quillo::tray {

TrayServices tray_services(DictationToggle toggle) {
  return {render_tray_icon, on_tray_icon_event, tray_menu_handler(std::move(toggle))};
}

std::vector<platform::MenuEntry> tray_menu() {
  using platform::MenuEntry;
  return {
      MenuEntry::item("show", "Open Quillo"),
      MenuEntry::item("dictate", "Start Dictation"),
      MenuEntry::separator(),
      MenuEntry::item("settings", "Settings"),
      MenuEntry::item("quit", "Quit Quillo"),
  };
}

std::expected<void, std::string> build_tray(const platform::AppHandle& app, const TrayServices& services) {
  platform::TrayConfig config;
  config.id = std::string(tray_id);
  // Without a renderer the config keeps its default icon, since calling an empty std::function
  // would throw.
  if (services.render_tray_icon) {
    config.icon =
        platform::RgbaImage{services.render_tray_icon(tray_idle_shape), tray_icon_size, tray_icon_size};
  }
  config.menu = tray_menu();
  config.tooltip = std::string(tray_tooltip);
  config.menu_on_left_click = true;
  config.on_tray_event = services.on_tray_icon_event;
  config.on_menu_event = services.on_tray_menu_event;
  if (auto built = app->build_tray(std::move(config)); !built) return built;
  log::info(log::target::lib, "System tray built successfully");
  return {};
}

}  // namespace quillo::tray
