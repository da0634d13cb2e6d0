/*
 * Turns microphone levels into the nine-bar tray picture and hands it to the shell.
 * push_tray_level smooths a level, moves the bars and redraws when their bytes changed;
 * settle_tray_waveform walks the same bars back to idle. Both render on the calling thread and
 * post only finished pixels to the main thread, while reset_tray_icon posts a job that renders
 * there. render_tray_icon takes its colour from current_tray_theme, which rests on process-wide
 * atomics; the mutex guards only the two replaceable hooks.
 */
#include "tray/tray_anim.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "log/log.hpp"
#include "platform/desktop.hpp"
#include "platform/shell.hpp"

namespace quillo::tray {
namespace {

constexpr int side = static_cast<int>(tray_icon_size);

// ---- theme cache: process-wide atomics, no lock; concurrent drawings at worst read twice ----
constexpr int no_theme = -1;
std::atomic<bool> cached_light{false};
std::atomic<std::int64_t> cached_at_ms{0};  // steady milliseconds of the last read; 0: never read
std::atomic<int> previous_theme{no_theme};  // the flag of the read before, for the change line

std::mutex hooks_mutex;
ThemeSource theme_source;
ThemeClock theme_clock;

// Packs the flag as a four-byte little-endian DWORD, so the default passes through the same check
// as an injected source.
std::expected<platform::RegistryValue, platform::RegistryError> desktop_theme_value() {
  const std::uint8_t flag = platform::desktop()->light_theme() ? 1 : 0;
  return platform::RegistryValue{platform::RegistryType::dword, {flag, 0, 0, 0}};
}

std::int64_t theme_now_ms() {
  std::chrono::steady_clock::time_point now;
  {
    std::lock_guard lock(hooks_mutex);
    // The clock runs while hooks_mutex is held, so it must not call set_theme_source or
    // set_theme_clock.
    now = theme_clock ? theme_clock() : std::chrono::steady_clock::now();
  }
  // 0 marks "never read": a read at the clock's very start counts as 1 ms.
  return std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

void store_theme(bool light, std::int64_t at_ms) {
  // The flag goes in before the time, so a reader that sees the new time cannot pick up the older
  // flag.
  cached_light.store(light);
  cached_at_ms.store(at_ms);
}

std::array<std::uint8_t, 9> quantise(const TrayBars& bars) {
  std::array<std::uint8_t, 9> bytes{};
  for (std::size_t i = 0; i < bars.size(); ++i) {
    // std::clamp passes NaN through, and converting NaN to an int is undefined, so NaN counts as 0
    // first.
    const float h = std::isnan(bars[i]) ? 0.0f : std::clamp(bars[i], 0.0f, 1.0f);
    bytes[i] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(h * 255.0f), 0, 255));
  }
  return bytes;
}

void set_icon_on_main_thread(const platform::AppHandle& app, std::vector<std::uint8_t> rgba) {
  // The queued job does not keep the shell alive.
  app->run_on_main_thread([weak = std::weak_ptr<platform::Shell>(app), rgba = std::move(rgba)]() mutable {
    if (const auto shell = weak.lock()) {
      (void)shell->set_tray_icon(tray_id,
                                 platform::RgbaImage{std::move(rgba), tray_icon_size, tray_icon_size});
    }
  });
}

}  // namespace

void push_tray_level(TrayWaveform& waveform, const platform::AppHandle& app, double level) {
  // A broken level reading must not poison the state for the rest of the recording.
  if (!std::isfinite(level)) level = 0.0;
  double& s = waveform.smoothed;
  // A rise takes half of the new level, a fall only 15 %: from 0, a level of 0.12 gives 0.06, and
  // silence after it gives 0.051.
  s = level > s ? s * 0.5 + level * 0.5 : s * 0.85 + level * 0.15;
  const double v = std::clamp(s / 0.12, 0.0, 1.0);
  const float a = std::sqrt(static_cast<float>(v));
  for (std::size_t i = 0; i < waveform.bars.size(); ++i) {
    float target = tray_level_weight[i] * a + tray_idle_shape[i] * 0.3f;
    // In silence the centre bar aims at 0.3, while the first would aim at about 0.049 and is
    // lifted to 0.08.
    target = std::min(std::max(target, 0.08f), 1.0f);
    waveform.bars[i] += (target - waveform.bars[i]) * 0.35f;
  }
  const auto bytes = quantise(waveform.bars);
  // last_drawn starts empty and so differs from any bytes: the first tick draws.
  if (waveform.last_drawn == bytes) return;
  waveform.last_drawn = bytes;
  redraw_tray_icon(waveform, app);
}

// The waveform is held by reference across the sleeps and must outlive the task; the app handle is
// a copy.
runtime::Task<void> settle_tray_waveform(TrayWaveform& waveform, platform::AppHandle app) {
  for (int step = 1; step <= tray_settle_steps; ++step) {
    bool done = true;
    for (std::size_t i = 0; i < waveform.bars.size(); ++i) {
      // Each step leaves 70 % of the gap. After 12 steps a gap of 0.5 is still about 0.007, above
      // the 0.005 limit, so the closing reset supplies the exact shape.
      waveform.bars[i] += (tray_idle_shape[i] - waveform.bars[i]) * 0.3f;
      done = done && std::fabs(waveform.bars[i] - tray_idle_shape[i]) <= 0.005f;
    }
    redraw_tray_icon(waveform, app);
    if (done) break;
    co_await runtime::sleep_for(tray_settle_step);
  }
  reset_tray_icon(app);
}

std::vector<std::uint8_t> render_tray_bars(const TrayBars& heights, bool light) {
  const std::uint8_t c = light ? 30 : 255;
  std::vector<std::uint8_t> rgba(tray_icon_bytes, 0);
  for (std::size_t i = 0; i < heights.size(); ++i) {
    const float h = std::isnan(heights[i]) ? 0.0f : std::clamp(heights[i], 0.0f, 1.0f);
    int height = static_cast<int>(std::round(h * static_cast<float>(side)));
    // Heights of 0 to 3 pixels all become 3, so a bar at zero still shows, on rows 20 to 22.
    if (height < 4) height = 3;
    const int top = (side - height) / 2;
    // The second bar starts at round(5.16) = 5 and is round(2.84) = 3 wide, covering columns 5 to
    // 7; the last one ends exactly at the right edge, 44.
    const int x0 = static_cast<int>(std::round(2.0f * tray_bar_x[i]));
    const int width = std::max(static_cast<int>(std::round(2.0f * tray_bar_width[i])), 1);
    const int x1 = std::min(x0 + width, side);
    for (int y = top; y < top + height; ++y) {
      for (int x = x0; x < x1; ++x) {
        std::uint8_t* pixel = &rgba[(static_cast<std::size_t>(y) * side + static_cast<std::size_t>(x)) * 4];
        pixel[0] = pixel[1] = pixel[2] = c;
        pixel[3] = 255;
      }
    }
  }
  return rgba;
}

std::vector<std::uint8_t> render_tray_icon(const TrayBars& heights) {
  return render_tray_bars(heights, current_tray_theme());
}

void redraw_tray_icon(const TrayWaveform& waveform, const platform::AppHandle& app) {
  set_icon_on_main_thread(app, render_tray_icon(waveform.bars));
}

void refresh_tray_icon(const platform::AppHandle& app) {
  (void)app->set_tray_icon(
      tray_id, platform::RgbaImage{render_tray_icon(tray_idle_shape), tray_icon_size, tray_icon_size});
}

void reset_tray_icon(const platform::AppHandle& app) {
  app->run_on_main_thread([weak = std::weak_ptr<platform::Shell>(app)] {
    if (const auto shell = weak.lock()) refresh_tray_icon(shell);
  });
}

bool light_theme_from_value(const std::expected<platform::RegistryValue, platform::RegistryError>& value) {
  // The size check must come before the memcpy below, which reads four bytes.
  if (!value || value->type != platform::RegistryType::dword || value->data.size() != 4) return false;
  std::uint32_t data = 0;
  std::memcpy(&data, value->data.data(), 4);  // little-endian, as the registry stores a DWORD
  return data == 1;
}

bool read_taskbar_light_theme() {
  ThemeSource source;
  {
    std::lock_guard lock(hooks_mutex);
    // Copied under the lock but called outside it, so a slow source does not hold up the other
    // users of the hooks.
    source = theme_source;
  }
  return light_theme_from_value(source ? source() : desktop_theme_value());
}

void set_theme_source(ThemeSource source) {
  std::lock_guard lock(hooks_mutex);
  theme_source = std::move(source);
}

void set_theme_clock(ThemeClock clock) {
  std::lock_guard lock(hooks_mutex);
  theme_clock = std::move(clock);
}

void reset_theme_cache() {
  cached_at_ms.store(0);
  cached_light.store(false);
  previous_theme.store(no_theme);
}

bool current_tray_theme() {
  // The age is measured on the steady clock: setting the wall clock back cannot keep a stale theme.
  const std::int64_t now = theme_now_ms();
  const std::int64_t read_at = cached_at_ms.load();
  // The limit is inclusive: a flag read at 1000 ms still serves at 6000 ms and is read again at
  // 6001 ms.
  if (read_at != 0 && std::max<std::int64_t>(0, now - read_at) <= tray_theme_cache_age.count()) {
    return cached_light.load();
  }
  const bool light = read_taskbar_light_theme();
  store_theme(light, now);
  // The exchange hands each earlier value to one caller, so drawings that read the same change at
  // once log it once. The first read finds no_theme and logs nothing.
  const int before = previous_theme.exchange(light ? 1 : 0);
  if (before != no_theme && before != (light ? 1 : 0)) {
    log::info(tray_anim_target, "Windows taskbar theme changed to {}", light ? "light" : "dark");
  }
  return light;
}

void note_taskbar_theme(bool light) {
  // Only the cached flag: the drawing's previous read stays its own, so its next read of the
  // setting still logs the change it sees once.
  store_theme(light, theme_now_ms());
}

}  // namespace quillo::tray
