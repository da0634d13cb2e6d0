// A build without a tray backend: the desktop shell shows no tray icon.
#include "platform/tray_icon.hpp"

namespace quillo::platform {

std::expected<std::unique_ptr<TrayIcon>, std::string> show_tray_icon(const TrayConfig&, TrayIconCallbacks) {
  return std::unexpected(std::string("this build has no tray backend"));
}

}  // namespace quillo::platform
