#pragma once
// The tray icon as the desktop's notification area shows it: its picture, tooltip and menu, and the
// user's clicks on it. The desktop shell hands its tray to this; the headless shell keeps its own
// simulated tray. Calls and callbacks happen on the thread that showed the icon (the shell's main
// thread).
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shell_tray.hpp"

namespace quillo::platform {

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void set_icon(const RgbaImage& image) = 0;
  virtual void set_tooltip(std::string_view tooltip) = 0;
  // Whether a tray host has taken the icon, so the desktop shows it now.
  virtual bool shown() const = 0;
};

struct TrayIconCallbacks {
  std::function<void(const TrayEvent&)> on_tray_event;
  std::function<void(std::string_view item_id)> on_menu_item;
};

// Shows the icon with the configuration's id, picture, tooltip and menu. An icon is answered even
// when no tray host runs yet (it is shown once one appears; a log line says so); an error only
// when the backend cannot serve icons at all.
std::expected<std::unique_ptr<TrayIcon>, std::string> show_tray_icon(const TrayConfig& config,
                                                                     TrayIconCallbacks callbacks);

}  // namespace quillo::platform
