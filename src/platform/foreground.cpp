#include "platform/foreground.hpp"

#include <mutex>

namespace quillo::platform {

namespace {
std::mutex foreground_mutex;
std::shared_ptr<ForegroundWindow> installed_foreground;
}  // namespace

std::shared_ptr<ForegroundWindow> foreground_window() {
  std::lock_guard lock(foreground_mutex);
  if (!installed_foreground) installed_foreground = make_system_foreground_window();
  return installed_foreground;
}

void set_foreground_window(std::shared_ptr<ForegroundWindow> window) {
  std::lock_guard lock(foreground_mutex);
  installed_foreground = std::move(window);
}

}  // namespace quillo::platform
