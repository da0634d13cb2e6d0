/*
 * Polls the desktop in two loops and keeps the window, its hover events and the tray icon in step
 * with it. The loops meet in the shared PulseState: the theme pass sets the full-screen flag, and
 * the hover pass stops tracking while that flag is up. The hover pass in turn fills the pre-click
 * target for a later dictation start. A change on the desktop is therefore acted on at the next
 * pass, not at once.
 */
#include "vezov/pulse_watchers.hpp"

#include <chrono>
#include <limits>

#include "app/app_state.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "platform/desktop.hpp"
#include "platform/event_names.hpp"
#include "platform/foreground.hpp"
#include "platform/shell.hpp"
#include "tray/tray_anim.hpp"
#include "vezov/pulse.hpp"

namespace quillo::vezov {

namespace {

constexpr auto hover_period = std::chrono::milliseconds(40);
constexpr auto theme_period = std::chrono::milliseconds(500);

// The collapsed window's pill, in logical pixels of the window.
constexpr double pill_left = 44, pill_right = 76, pill_top = 54, pill_bottom = 80;
constexpr double expanded_above_width = 200;

bool busy(app::AppState& state) {
  if (!state.dictation.dictation_state().is_idle()) return true;
  return !state.command.command_state().is_idle();
}

}  // namespace

// Exactly 200 wide still counts as collapsed, and there the height plays no part: (60, 54) lies on
// the pill's top edge and is inside, (60, 53) is outside.
bool in_pulse_hot_zone(double width, double height, double x, double y) {
  if (width > expanded_above_width) return x >= 0 && x <= width && y >= 0 && y <= height;
  return x >= pill_left && x <= pill_right && y >= pill_top && y <= pill_bottom;
}

void emit_pulse_hover(const platform::AppHandle& app, bool hovering, double x, double y) {
  json::OrderedJson payload;
  payload["hovering"] = hovering;
  payload["x"] = x;
  payload["y"] = y;
  (void)app->emit_json(platform::events::pulse_hover, payload);
}

void pulse_hover_pass(const platform::AppHandle& app, const TargetCapture& capture) {
  app::AppState& state = app->state<app::AppState>();
  if (!state.pulse.visible() || state.pulse.hidden_fullscreen()) {
    // The exchange answers the old flag, so a hover cut off here sends one leaving event, at 0, 0,
    // and later passes stay silent.
    if (state.pulse.swap_hovered(false)) emit_pulse_hover(app, false, 0, 0);
    return;
  }
  const auto window = app->window(pulse_label);
  if (!window) {
    (void)state.pulse.swap_hovered(false);
    return;
  }
  const auto position = window->position();
  const auto size = window->size();
  const auto cursor = platform::foreground_window()->cursor_position();
  // A failed reading ends the pass with the hover flag and the target as they were.
  if (!position || !size || !cursor) return;
  const double s = window->scale_factor().value_or(1.0);
  // The window's place and size in physical pixels, as the pointer's position is.
  const double px = position->x * s, py = position->y * s;
  const double w = size->width * s, h = size->height * s;
  // At scale 1.5 a window at logical x 100 starts at physical 150, so a pointer at 240 gives (240
  // - 150) / 1.5 = 60, within the pill's 44 to 76.
  const double x = (cursor->first - px) / s;
  const double y = (cursor->second - py) / s;
  const bool inside = in_pulse_hot_zone(w / s, h / s, x, y);
  const bool is_busy = busy(state);
  const bool was = state.pulse.swap_hovered(inside);
  // The event repeats on every pass while the pointer is inside, with its current place, and goes
  // out once more when it leaves.
  if (inside || was) emit_pulse_hover(app, inside, x, y);
  // While a dictation or command runs, hover events still go out but the target is not replaced.
  if (!inside || is_busy) return;
  const std::uint32_t own_pid = platform::foreground_window()->own_process_id();
  // The dictation start takes either the old target or the new one, never an empty one between.
  state.pulse.refresh_pre_click_target([&]() -> std::optional<dictation::DictationTarget> {
    std::optional<dictation::DictationTarget> found;
    // Runs under the target's lock, so a slow capture holds up whoever wants to take the target.
    if (capture) found = capture();
    // This program's own window is no target; none is then stored, replacing what an earlier pass
    // found.
    if (found && found->process_id == own_pid) found.reset();
    return found;
  });
}

void run_pulse_hover_monitor(const platform::AppHandle& app, const TargetCapture& capture,
                             platform::BlockingClock& clock, std::size_t passes) {
  for (std::size_t i = 0; i < passes; ++i) {
    clock.sleep_for(hover_period);
    pulse_hover_pass(app, capture);
  }
}

void pulse_hover_monitor(platform::AppHandle app, TargetCapture capture) {
  for (;;) run_pulse_hover_monitor(app, capture, platform::system_blocking_clock(), 1);
}

bool foreground_is_fullscreen() {
  const auto current = platform::foreground_window()->current();
  if (!current || !*current) return false;
  const platform::ForegroundInfo& info = **current;
  if (info.has_caption || !info.rect) return false;
  const platform::ScreenRect& r = *info.rect;
  const platform::ScreenRect& m = info.monitor;
  // Overhang counts as covering: on a monitor from 0, 0 to 1920, 1080 a window from -8, -8 to
  // 1928, 1088 passes, while a bottom edge at 1040 fails.
  return r.left <= m.left && r.top <= m.top && r.right >= m.right && r.bottom >= m.bottom;
}

void pulse_theme_pass(const platform::AppHandle& app, ThemeMemory& memory) {
  app::AppState& state = app->state<app::AppState>();
  const bool visible = state.pulse.visible();
  const bool hidden = state.pulse.hidden_fullscreen();
  const bool fullscreen = foreground_is_fullscreen();
  if (fullscreen && visible) {
    // Hides the window directly instead of lowering the visible flag, because the branch below
    // shows it again only while that flag is up.
    if (auto window = app->window(pulse_label)) (void)window->hide();
    if (!hidden) log::info(log::target::lib, "Vezov hidden \u2014 foreground app is fullscreen");
    state.pulse.set_hidden_fullscreen(true);
  } else if (!fullscreen && hidden) {
    if (visible) {
      if (auto window = app->window(pulse_label)) (void)window->show();
    }
    state.pulse.set_hidden_fullscreen(false);
    log::info(log::target::lib, "Vezov restored \u2014 foreground app exited fullscreen");
  }

  const int light = tray::read_taskbar_light_theme() ? 1 : 0;
  const int before = memory.seen.exchange(light);
  // The first pass only records a starting value: none then 1 stops here, while 1 then 0 goes on
  // to the refresh.
  if (before == ThemeMemory::none || before == light) return;
  log::info(tray::tray_anim_target, "Taskbar theme changed to {}, refreshing tray icon",
            light ? "light" : "dark");
  // The refresh draws in the theme just seen, not in the one the drawing's cache may still hold.
  tray::note_taskbar_theme(light == 1);
  tray::reset_tray_icon(app);
}

void run_pulse_theme_watcher(const platform::AppHandle& app, ThemeMemory& memory,
                             platform::BlockingClock& clock, std::size_t passes) {
  for (std::size_t i = 0; i < passes; ++i) {
    clock.sleep_for(theme_period);
    pulse_theme_pass(app, memory);
  }
}

void pulse_theme_thread(platform::AppHandle app) {
  static ThemeMemory memory;
  for (;;) run_pulse_theme_watcher(app, memory, platform::system_blocking_clock(), 1);
}

}  // namespace quillo::vezov
