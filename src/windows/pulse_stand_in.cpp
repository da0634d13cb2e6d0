/*
 * Places a window by plain arithmetic on a fixed screen size; the handle is not used and no path
 * returns an error.
 */
#include "windows/pulse_stand_in.hpp"

namespace quillo::windows {
namespace {
constexpr double assumed_monitor_width = 1920;
constexpr double assumed_monitor_height = 1080;
constexpr double bottom_margin = 8;
}  // namespace

std::expected<platform::LogicalPosition, std::string> pulse_position(const platform::AppHandle&, double width,
                                                                     double height) {
  // A 120 x 80 window lands at x = 900, y = 992.
  return platform::LogicalPosition{(assumed_monitor_width - width) / 2,
                                   assumed_monitor_height - height - bottom_margin};
}

}  // namespace quillo::windows
