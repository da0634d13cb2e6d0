/*
 * Draws the idle icon for both a reset and the end of a dictation, through one queued redraw;
 * level updates change only a stored number.
 */
#include "windows/tray_stand_in.hpp"

#include <cmath>
#include <memory>
#include <string>

#include "app/tray.hpp"

namespace quillo::windows {

void reset_tray_icon(const platform::AppHandle& app) {
  // The queued work does not keep the shell alive.
  app->run_on_main_thread([weak = std::weak_ptr<platform::Shell>(app)] {
    const auto app = weak.lock();
    if (!app) return;
    platform::RgbaImage icon{app::render_tray_icon(app::idle_waveform), app::tray_icon_size,
                             app::tray_icon_size};
    [[maybe_unused]] auto ignored = app->set_tray_icon(app::tray_id, std::move(icon));
  });
}

void push_tray_level(TrayWaveform& waveform, const platform::AppHandle&, double level) {
  // A NaN level leaves the previous value standing.
  if (!std::isnan(level)) waveform.smoothed = level;
}

runtime::Task<void> settle_tray_waveform(TrayWaveform&, platform::AppHandle app) {
  reset_tray_icon(app);
  // The task ends once the redraw is queued, which may be before it is drawn.
  co_return;
}

}  // namespace quillo::windows
