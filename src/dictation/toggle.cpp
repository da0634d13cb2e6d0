// The hands-free toggle and the Vezov window it brings up.
#include "dictation/dictation.hpp"
#include "dictation/engine.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "windows/pulse_stand_in.hpp"

namespace quillo::dictation {

namespace {
constexpr std::string_view pulse_label = "quillo-bar";
constexpr platform::LogicalSize pulse_size{120, 80};
}  // namespace

std::expected<void, std::string> ensure_pulse_visible(const platform::AppHandle& app) {
  app::AppState& state = detail::state_of(app);
  if (!state.jwt.get()) return std::unexpected(std::string("Not authenticated"));
  std::shared_ptr<platform::Window> window = app->window(pulse_label);
  if (!window) {
    auto position = windows::pulse_position(app, pulse_size.width, pulse_size.height);
    if (!position) return std::unexpected(position.error());
    platform::WindowConfig config;
    config.label = std::string(pulse_label);
    config.page = "quillo-bar.html";
    config.size = pulse_size;
    config.position = *position;
    auto created = app->create_window(config);
    if (!created) return std::unexpected("Failed to create Vezov window: " + created.error());
    [[maybe_unused]] auto pointer = (*created)->set_ignore_cursor_events(false);
    json::OrderedJson payload;
    payload["interactive"] = true;
    [[maybe_unused]] auto sync = app->emit_json("pulse-interactive-sync", payload);
    state.pulse_visible.store(true);
    return {};
  }
  if (auto visible = window->is_visible(); visible && *visible) return {};
  auto position = windows::pulse_position(app, pulse_size.width, pulse_size.height);
  if (!position) return std::unexpected(position.error());
  [[maybe_unused]] auto sized = window->set_size(pulse_size);
  [[maybe_unused]] auto moved = window->set_position(*position);
  [[maybe_unused]] auto shown = window->show();
  state.pulse_visible.store(true);
  return {};
}

void toggle_dictation(const platform::AppHandle& app) {
  app::AppState& state = detail::state_of(app);
  if (!state.jwt.get()) return;
  if (!state.dictation_state.get().is_idle()) {
    stop_recording(app);
    return;
  }
  if (auto shown = ensure_pulse_visible(app); !shown) {
    log::warn(detail::log_target, "ensure_pulse_visible failed: {}", shown.error());
  }
  app->runtime().spawn(toggle_start_task(app));
}

}  // namespace quillo::dictation
