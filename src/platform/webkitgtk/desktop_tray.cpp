// The desktop shell's tray: the record every shell keeps of it, and the icon on the desktop from the
// tray backend. Without a session bus or a tray backend the program goes on without an icon.
#include <thread>

#include "log/log.hpp"
#include "platform/tray_icon.hpp"
#include "platform/webkitgtk/desktop_shell.hpp"

namespace quillo::platform::webkitgtk {

std::expected<void, std::string> DesktopShell::build_tray(TrayConfig config) {
  const TrayConfig shown = config;
  if (auto built = ShellCore::build_tray(std::move(config)); !built) return built;
  // The icon's callbacks do not keep the shell alive.
  const std::weak_ptr<Shell> weak = weak_from_this();
  TrayIconCallbacks callbacks{[weak, handler = shown.on_tray_event](const TrayEvent& event) {
                                if (const auto app = weak.lock(); app && handler) handler(app, event);
                              },
                              [weak, handler = shown.on_menu_event](std::string_view item_id) {
                                if (const auto app = weak.lock(); app && handler) handler(app, item_id);
                              }};
  auto icon = show_tray_icon(shown, std::move(callbacks));
  if (!icon) {
    log::info(log::target::lib, "No tray icon is shown: {}", icon.error());
    return {};
  }
  tray_icon_ = std::move(*icon);
  tray_thread_ = std::this_thread::get_id();
  return {};
}

bool DesktopShell::tray_shown() { return tray_icon_ && tray_icon_->shown(); }

std::expected<void, std::string> DesktopShell::set_tray_icon(std::string_view id, RgbaImage image) {
  if (auto set = ShellCore::set_tray_icon(id, image); !set) return set;
  if (!tray_icon_) return {};
  if (std::this_thread::get_id() == tray_thread_) {
    tray_icon_->set_icon(image);
  } else {
    run_on_main_thread([icon = std::weak_ptr<TrayIcon>(tray_icon_), image = std::move(image)] {
      if (const auto shown = icon.lock()) shown->set_icon(image);
    });
  }
  return {};
}

std::expected<void, std::string> DesktopShell::set_tray_tooltip(std::string_view id,
                                                                std::string_view tooltip) {
  if (auto set = ShellCore::set_tray_tooltip(id, tooltip); !set) return set;
  if (!tray_icon_) return {};
  if (std::this_thread::get_id() == tray_thread_) {
    tray_icon_->set_tooltip(tooltip);
  } else {
    run_on_main_thread([icon = std::weak_ptr<TrayIcon>(tray_icon_), text = std::string(tooltip)] {
      if (const auto shown = icon.lock()) shown->set_tooltip(text);
    });
  }
  return {};
}

}  // namespace quillo::platform::webkitgtk
