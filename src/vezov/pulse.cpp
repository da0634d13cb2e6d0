/*
 * Creates, places, shows and hides one floating window, which is found by its label on each call
 * instead of being kept here. Showing it requires a signed-in account, then computes a place from
 * the primary monitor's work area, and finally either reuses the existing window or creates one.
 * The shown and hidden marks and the click time live in the pulse part of the shared app state, so
 * each path that shows or hides the window also updates them. The coroutines compute the place on
 * the blocking pool, while the plain functions do it on the calling thread.
 */
#include "vezov/pulse.hpp"

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "platform/event_names.hpp"
#include "platform/shell.hpp"

namespace quillo::vezov {

namespace {

// In logical pixels, so the gap is subtracted after the monitor's edges have been divided by its
// scale.
constexpr double bottom_margin = 8;

app::AppState& state_of(const platform::AppHandle& app) { return app->state<app::AppState>(); }

bool signed_in(app::AppState& state) { return state.account.signed_in(); }

}  // namespace

// Asks the desktop for its monitors on every call, so a changed monitor layout is picked up the
// next time a place is computed.
std::expected<platform::Monitor, std::string> primary_monitor() {
  auto monitors = platform::desktop()->monitors();
  if (!monitors) return std::unexpected(fmt::format("Monitor error: {}", monitors.error()));
  auto primary = platform::monitor_at(*monitors, 0, 0);
  if (!primary) return std::unexpected(std::string("No primary monitor"));
  return *primary;
}

// Work area edges are divided by the monitor's scale, while width and height are already logical.
// For a work area from (0, 0) to (3840, 2160) at scale 2 and a 120x80 window, x is (1920 - 120) *
// 0.5 = 900 and y is 1080 - 80 - 8 = 992.
std::expected<platform::LogicalPosition, std::string> pulse_position(const platform::AppHandle&, double width,
                                                                     double height) {
  auto monitor = primary_monitor();
  if (!monitor) return std::unexpected(monitor.error());
  // A monitor that reports no work area is used in full, so the window may then overlap a panel.
  const platform::ScreenRect area = monitor->work_area.value_or(monitor->rect);
  const double s = monitor->scale;
  // The area's origin has to be added back: with a panel on the left or top it is not (0, 0), and
  // the window would otherwise be off centre or too high.
  const double x0 = area.left, y0 = area.top;
  const double w = area.right - area.left, h = area.bottom - area.top;
  return platform::LogicalPosition{(w / s - width) * 0.5 + x0 / s, h / s + y0 / s - height - bottom_margin};
}

void emit_pulse_interactive_sync(const platform::AppHandle& app) {
  json::OrderedJson payload;
  payload["interactive"] = true;
  (void)app->emit_json(platform::events::pulse_interactive_sync, payload);
}

std::expected<std::shared_ptr<platform::Window>, std::string> create_pulse_window(
    const platform::AppHandle& app, double x, double y) {
  const platform::WindowConfig config{
      .label = std::string(pulse_label),
      .title = "",
      .page = std::string(pulse_page),
      .size = pulse_collapsed_size,
      .position = platform::LogicalPosition{x, y},
      .visible = true,
      .decorations = false,
      .transparent = true,
      .resizable = false,
      .shadow = false,
      .skip_taskbar = true,
      .always_on_top = true,
      .focus = false,
      .focusable = false,
      .accept_first_mouse = true,
  };
  // Everything after this runs only on success, so a failed creation neither sends the event nor
  // marks the window as shown.
  auto created = app->create_window(config);
  if (!created) return std::unexpected(fmt::format("Failed to create Vezov window: {}", created.error()));
  (void)(*created)->set_focusable(false);
  emit_pulse_interactive_sync(app);
  state_of(app).pulse.mark_shown();
  return *created;
}

// Without a signed-in account this only returns an error and leaves an existing window alone,
// whereas show_quillo_bar hides it.
std::expected<void, std::string> ensure_pulse_visible(const platform::AppHandle& app) {
  app::AppState& state = state_of(app);
  if (!signed_in(state)) return std::unexpected(std::string("Not authenticated"));
  const auto size = pulse_collapsed_size;
  if (auto window = app->window(pulse_label)) {
    // A failed visibility query counts as not visible, so the window is placed and shown again.
    // The early return keeps a visible window where the user may have moved it.
    if (auto visible = window->is_visible(); visible && *visible) return {};
    auto position = pulse_position(app, size.width, size.height);
    if (!position) return std::unexpected(position.error());
    (void)window->set_size(size);
    (void)window->set_position(*position);
    (void)window->show();
    state.pulse.mark_shown();
    return {};
  }
  auto position = pulse_position(app, size.width, size.height);
  if (!position) return std::unexpected(position.error());
  auto created = create_pulse_window(app, position->x, position->y);
  if (!created) return std::unexpected(created.error());
  return {};
}

// The handle is taken by value so that the coroutine owns its copy across the suspension; a
// reference could dangle by the time it resumes.
runtime::Task<std::expected<void, std::string>> show_quillo_bar(platform::AppHandle app) {
  app::AppState& state = state_of(app);
  if (!signed_in(state)) {
    // Hiding first takes a window left from an earlier session off the screen and also clears the
    // shown mark.
    hide_quillo_bar(app);
    co_return std::unexpected(std::string("Not authenticated"));
  }
  const auto size = pulse_collapsed_size;
  // The monitors may take a wait for the GTK thread: on the blocking pool.
  auto place = [app, size] { return pulse_position(app, size.width, size.height); };
  auto position = co_await app->runtime().spawn_blocking(std::move(place));
  if (!position) co_return std::unexpected(position.error());
  log::info(log::target::lib, "Showing Vezov window: size={}x{}, pos=({}, {})", size.width, size.height,
            position->x, position->y);
  // The window is looked up after the wait, not before it, so one that appeared meanwhile is
  // reused and no second one is created under the same label.
  if (auto window = app->window(pulse_label)) {
    (void)window->set_size(size);
    (void)window->set_position(*position);
    (void)window->set_focusable(false);
    (void)window->show();
    emit_pulse_interactive_sync(app);
    state.pulse.mark_shown();
    co_return std::expected<void, std::string>{};
  }
  auto created = create_pulse_window(app, position->x, position->y);
  if (!created) co_return std::unexpected(created.error());
  co_return std::expected<void, std::string>{};
}

// The state is marked hidden even when no window exists, so it cannot stay at shown.
void hide_quillo_bar(const platform::AppHandle& app) {
  if (auto window = app->window(pulse_label)) (void)window->hide();
  app::AppState& state = state_of(app);
  state.pulse.mark_hidden();
}

// Only moves the window: its size, visibility and the shown mark stay as they are. A failed move
// is reported here, while the show paths ignore it.
runtime::Task<std::expected<void, std::string>> reset_pulse_position(platform::AppHandle app) {
  auto window = app->window(pulse_label);
  if (!window) co_return std::unexpected(std::string("Vezov window not found"));
  auto size = window->size();
  if (!size) co_return std::unexpected(fmt::format("Failed to read Vezov size: {}", size.error()));
  // The window's size in physical pixels, back in the monitor's logical ones.
  const double window_scale = window->scale_factor().value_or(1.0);
  // The monitors may take a wait for the GTK thread: on the blocking pool.
  auto place = [app, width = size->width * window_scale,
                height =
                    size->height * window_scale]() -> std::expected<platform::LogicalPosition, std::string> {
    auto monitor = primary_monitor();
    if (!monitor) return std::unexpected(monitor.error());
    const double s = monitor->scale;
    // The physical size is divided by the target monitor's scale, which may differ from the
    // window's. A window 120 wide at scale 2 is 240 physical pixels, hence 240 logical ones on a
    // monitor of scale 1.
    return pulse_position(app, width / s, height / s);
  };
  auto position = co_await app->runtime().spawn_blocking(std::move(place));
  if (!position) co_return std::unexpected(position.error());
  if (auto moved = window->set_position(*position); !moved)
    co_return std::unexpected(fmt::format("Failed to set position: {}", moved.error()));
  co_return std::expected<void, std::string>{};
}

void set_pulse_interactive(const platform::AppHandle& app, bool interactive) {
  // The flag is inverted because the window call asks whether to ignore the pointer. Without a
  // window nothing happens and the setting is not remembered.
  if (auto window = app->window(pulse_label)) (void)window->set_ignore_cursor_events(!interactive);
}

void record_pulse_click(app::AppState& state) { state.pulse.record_click(runtime::now()); }

// Stores just the time of the click and starts no timer, so the window named in the log text
// depends on those who read that time.
void set_pulse_click_instant(app::AppState& state) {
  record_pulse_click(state);
  log::info(log::target::lib, "Vezov click suppression flag set (200ms window)");
}

}  // namespace quillo::vezov
