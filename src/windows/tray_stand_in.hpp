#pragma once
// Stand-in for the tray animation of the windows subsystem: the idle redraw is real; the live
// waveform is not drawn yet.
#include <array>
#include <optional>
#include <vector>

#include "platform/shell.hpp"
#include "runtime/runtime.hpp"

namespace quillo::windows {

// The tray animation state of one dictation.
struct TrayWaveform {
  double smoothed = 0;
  std::array<float, 9> bars{0.163f, 0.303f, 0.659f, 0.564f, 1.0f, 0.564f, 0.659f, 0.303f, 0.165f};
  std::optional<std::vector<std::uint8_t>> last_drawn;
};

// Queues on the main thread a redraw of the tray icon in its idle shape and returns at once;
// failures are ignored. The taskbar theme is not read yet: the bars are white.
void reset_tray_icon(const platform::AppHandle& app);
// Stand-in: keeps the smoothed level only; the tray icon is not redrawn.
void push_tray_level(TrayWaveform& waveform, const platform::AppHandle& app, double level);
// Stand-in: resets the tray icon at once.
runtime::Task<void> settle_tray_waveform(TrayWaveform& waveform, platform::AppHandle app);

}  // namespace quillo::windows
