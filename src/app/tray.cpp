/*
 * Draws the tray picture and puts together the configuration from which the shell builds the tray.
 * The picture is a pure function of nine bar heights; build_tray asks the renderer in the services
 * for the idle one, adds the menu, tooltip and event handlers, and passes everything to the shell
 * in one call.
 */
#include "app/tray.hpp"

#include <algorithm>
#include <cmath>

#include "log/log.hpp"

namespace quillo::app {
namespace {

constexpr int icon_size = static_cast<int>(tray_icon_size);
constexpr int bar_width = 4;
constexpr int bar_pitch = 5;       // bar and one pixel of gap: nine bars fill the picture
constexpr int min_bar_height = 2;  // a silent bar still shows as a dot
// The ninth bar starts at 8 * 5 = 40 and ends before column 44; a narrower picture would let its
// pixels run into the next row.
static_assert(8 * bar_pitch + bar_width <= icon_size, "nine bars fit the tray picture");

}  // namespace

PermissionStatus build_permission_status() { return PermissionStatus{"granted", "not_needed", "windows"}; }

json::OrderedJson serialize_permission_status(const PermissionStatus& status) {
  json::OrderedJson out = json::OrderedJson::object();
  out["mic"] = status.mic;
  out["accessibility"] = status.accessibility;
  out["platform"] = status.platform;
  return out;
}

std::vector<std::uint8_t> render_tray_icon(const std::array<double, 9>& heights) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(icon_size) * icon_size * 4, 0);
  for (int bar = 0; bar < 9; ++bar) {
    // NaN is caught first because clamp would pass it through, and rounding it to an integer gives
    // no defined height.
    const double h = std::isnan(heights[bar]) ? 0.0 : std::clamp(heights[bar], 0.0, 1.0);
    const int height = std::max(min_bar_height, static_cast<int>(std::lround(h * icon_size)));
    // Centres the bar. The clamp keeps height within icon_size, so top is never negative; an odd
    // spare row goes below the bar.
    const int top = (icon_size - height) / 2;
    for (int y = top; y < top + height; ++y) {
      for (int x = bar * bar_pitch; x < bar * bar_pitch + bar_width; ++x) {
        std::uint8_t* pixel = &rgba[(static_cast<std::size_t>(y) * icon_size + x) * 4];
        // All four channels at 255 make an opaque white pixel; untouched pixels stay zero, hence
        // transparent.
        std::fill(pixel, pixel + 4, std::uint8_t{255});
      }
    }
  }
  return rgba;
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
  // The renderer is optional: without one the icon keeps its default and the tray is still
  // requested.
  if (services.render_tray_icon) {
    config.icon =
        platform::RgbaImage{services.render_tray_icon(idle_waveform), tray_icon_size, tray_icon_size};
  }
  config.menu = tray_menu();
  config.tooltip = std::string(tray_tooltip);
  config.menu_on_left_click = true;
  config.on_tray_event = services.on_tray_icon_event;
  config.on_menu_event = services.on_tray_menu_event;
  // A failure goes back to the caller unchanged, and the success line is not logged.
  if (auto built = app->build_tray(std::move(config)); !built) return built;
  log::info(log::target::lib, "System tray built successfully");
  return {};
}

}  // namespace quillo::app
