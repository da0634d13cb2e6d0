#pragma once
// The tray icon's picture: nine vertical bars in a fixed idle shape that move with the microphone
// level while a dictation or a Vaver Avor records, and ease back to the idle shape afterwards. The
// bar colour follows the taskbar theme (dark bars on a light taskbar, white on a dark one), read at
// most once every 5 s by the drawing.
//
// The level tasks own one TrayWaveform each; the picture is set as the tray icon on the main
// thread only, through the shell's main-thread jobs.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/registry.hpp"
#include "runtime/runtime.hpp"
#include "tray/tray.hpp"

namespace quillo::tray {

inline constexpr std::string_view tray_anim_target = "quillovoice_lib::tray_anim";
inline constexpr std::size_t tray_icon_bytes = tray_icon_size * tray_icon_size * 4;  // 7,744

using TrayBars = std::array<float, 9>;

// Bar 1 at the left; the idle shape is tray_idle_shape (tray/tray.hpp). Bar x and width are in units
// of two icon pixels.
inline constexpr TrayBars tray_level_weight = {0.4f, 0.6f, 0.8f, 0.95f, 1.0f, 0.95f, 0.8f, 0.6f, 0.4f};
inline constexpr TrayBars tray_bar_x = {0.0f, 2.58f, 5.16f, 7.74f, 10.32f, 12.9f, 15.48f, 18.06f, 20.64f};
inline constexpr TrayBars tray_bar_width = {1.38f, 1.42f, 1.42f, 1.38f, 1.46f, 1.38f, 1.4f, 1.4f, 1.38f};

inline constexpr auto tray_settle_step = std::chrono::milliseconds(33);
inline constexpr int tray_settle_steps = 12;
inline constexpr auto tray_theme_cache_age = std::chrono::milliseconds(5000);

// The animation state of one level task.
struct TrayWaveform {
  double smoothed = 0.0;
  TrayBars bars = tray_idle_shape;
  std::optional<std::array<std::uint8_t, 9>> last_drawn;
};

// One level tick: smooths the level (fast attack, slow release), moves the bars a step towards
// their targets and redraws only when the bars' quantised bytes changed.
void push_tray_level(TrayWaveform& waveform, const platform::AppHandle& app, double level);
// Eases the bars back to the idle shape in at most 12 steps 33 ms apart, redrawing each step, then
// posts the exact idle picture (refresh_tray_icon) to the main thread.
runtime::Task<void> settle_tray_waveform(TrayWaveform& waveform, platform::AppHandle app);

// The 44 x 44 RGBA picture of nine bar heights (0 to 1) in the colour of the current theme.
std::vector<std::uint8_t> render_tray_icon(const TrayBars& heights);
// The same picture for a given theme: bars (30, 30, 30) when light, (255, 255, 255) when dark.
std::vector<std::uint8_t> render_tray_bars(const TrayBars& heights, bool light);

// Renders the waveform's bars and posts a job that sets them as the tray icon's picture.
void redraw_tray_icon(const TrayWaveform& waveform, const platform::AppHandle& app);
// On the main thread: sets the tray icon's picture to the idle shape in the current theme.
void refresh_tray_icon(const platform::AppHandle& app);
// Posts refresh_tray_icon to the main thread and returns at once.
void reset_tray_icon(const platform::AppHandle& app);

// ---- the taskbar theme ----

// The theme setting as a typed value: light only for a DWORD whose data is 1; a missing value, a
// read error, another type or another number is dark.
bool light_theme_from_value(const std::expected<platform::RegistryValue, platform::RegistryError>& value);
// The desktop's theme through light_theme_from_value.
bool read_taskbar_light_theme();

using ThemeSource = std::function<std::expected<platform::RegistryValue, platform::RegistryError>()>;
using ThemeClock = std::function<std::chrono::steady_clock::time_point()>;
// Where the theme value comes from (default: the desktop's colour scheme as a DWORD 0 or 1) and the
// clock of the theme cache (default: the steady clock); nullptr restores the default. For tests.
void set_theme_source(ThemeSource source);
void set_theme_clock(ThemeClock clock);
// Empties the process-wide theme cache (tests).
void reset_theme_cache();

// The theme the drawing uses now: the cached flag while the last read is at most 5 s old, else a
// fresh read, logging "Windows taskbar theme changed to {}" when it differs from the read before.
bool current_tray_theme();
// Stores a theme the theme thread has just read, so the refresh it asks for draws in that theme.
// The drawing's own change line still comes once, from its next read of the setting.
void note_taskbar_theme(bool light);

}  // namespace quillo::tray
