/*
 * Keeps the program-wide desktop in a slot that starts with the backend's factory, and implements
 * the simulated desktop. The simulated one guards its state with a mutex and hands out copies, so
 * one thread may change it while another reads.
 */
#include "platform/desktop.hpp"

#include "platform/installed.hpp"

namespace quillo::platform {

namespace {
constinit Installed<Desktop> installed_desktop{make_system_desktop};
}  // namespace

std::optional<Monitor> monitor_at(const std::vector<Monitor>& monitors, std::int32_t x, std::int32_t y) {
  for (const Monitor& monitor : monitors) {
    const ScreenRect& r = monitor.rect;
    // Half-open bounds give a shared edge to one monitor: with widths 0 to 1920 and 1920 to 3840,
    // x = 1920 matches the second only.
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return monitor;
  }
  return std::nullopt;
}

SimulatedDesktop::SimulatedDesktop()
    : monitors_{Monitor{{0, 0, 1920, 1080}, ScreenRect{0, 0, 1920, 1080}, 1.0}} {}

void SimulatedDesktop::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
  error_.reset();
}

void SimulatedDesktop::fail_monitors(std::string error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

void SimulatedDesktop::set_light_theme(bool light) {
  std::lock_guard lock(mutex_);
  light_ = light;
}

std::expected<std::vector<Monitor>, std::string> SimulatedDesktop::monitors() {
  std::lock_guard lock(mutex_);
  if (error_) return std::unexpected(*error_);
  return monitors_;
}

bool SimulatedDesktop::light_theme() {
  std::lock_guard lock(mutex_);
  return light_;
}

std::shared_ptr<Desktop> desktop() { return installed_desktop.get(); }

void set_desktop(std::shared_ptr<Desktop> desktop) { installed_desktop.set(std::move(desktop)); }

}  // namespace quillo::platform
