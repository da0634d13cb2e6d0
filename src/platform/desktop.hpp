#pragma once
// The desktop around the program's windows: its monitors, each with the area it leaves for
// windows (without panels and task bars) and its scale, and the colour scheme the desktop asks
// applications for. The pointer and the window in front are the foreground-window query's
// (platform/foreground.hpp).
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foreground.hpp"

namespace quillo::platform {

// One monitor, in physical pixels of the screen.
struct Monitor {
  ScreenRect rect;
  std::optional<ScreenRect> work_area;  // none: it cannot be read
  double scale = 1.0;                   // physical pixels per logical pixel
  bool operator==(const Monitor&) const = default;
};

// The monitor whose rectangle holds the point (right and bottom edges excluded), or none.
std::optional<Monitor> monitor_at(const std::vector<Monitor>& monitors, std::int32_t x, std::int32_t y);

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Every monitor of the desktop; an empty list when it has none.
  virtual std::expected<std::vector<Monitor>, std::string> monitors() = 0;
  // True when the desktop's colour scheme is light; false when it is dark or cannot be read.
  virtual bool light_theme() = 0;
};

// A desktop whose monitors and colour scheme are set by its owner: the desktop of a machine
// without a display (one 1920 x 1080 monitor at the origin, scale 1, work area the whole monitor,
// dark) and of tests.
class SimulatedDesktop final : public Desktop {
 public:
  SimulatedDesktop();
  void set_monitors(std::vector<Monitor> monitors);
  // Makes monitors() fail with `error` until the next set_monitors().
  void fail_monitors(std::string error);
  void set_light_theme(bool light);

  std::expected<std::vector<Monitor>, std::string> monitors() override;
  bool light_theme() override;

 private:
  std::mutex mutex_;
  std::vector<Monitor> monitors_;
  std::optional<std::string> error_;
  bool light_ = false;
};

// The desktop of the backend the build selected; defined once, by that backend.
std::shared_ptr<Desktop> make_system_desktop();
// The program's desktop: the system's unless `set_desktop` installed another; tests install a
// simulated one.
std::shared_ptr<Desktop> desktop();
// Installs the desktop `desktop()` returns from then on; nullptr restores the default.
void set_desktop(std::shared_ptr<Desktop> desktop);

}  // namespace quillo::platform
