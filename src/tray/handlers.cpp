/*
 * Routes tray input to the main window, the dictation toggle or the program's exit. A menu choice
 * arrives through the closure from tray_menu_handler, which passes the item id and its stored
 * toggle to on_tray_menu_event; "show" and "settings" then go through the guards of
 * show_main_window. The double click skips those guards and shares only bring_forward with that
 * path. No window is kept between events: it is looked up by label each time, and a missing one is
 * passed over.
 */
#include "tray/handlers.hpp"

#include <chrono>

#include "app/app_state.hpp"
#include "log/log.hpp"
#include "platform/event_names.hpp"
#include "platform/shell.hpp"
#include "runtime/runtime.hpp"
#include "vezov/pulse_label.hpp"

namespace quillo::tray {
namespace {

constexpr auto pulse_click_suppression = std::chrono::milliseconds(2000);

// Each result is dropped, so a step that fails does not stop the next; focus comes last, after the
// window has been restored and shown.
void bring_forward(platform::Window& window) {
  (void)window.unminimize();
  (void)window.show();
  (void)window.set_focus();
}

// Feeds the log line only and decides nothing: a missing window and a failed visibility query both
// read as false.
bool pulse_natively_visible(const platform::AppHandle& app) {
  const auto bar = app->window(vezov::pulse_label);
  if (!bar) return false;
  const auto visible = bar->is_visible();
  return visible && *visible;
}

}  // namespace

void show_main_window(const platform::AppHandle& app) {
  app::AppState& state = app->state<app::AppState>();
  log::info(log::target::lib, "show_main_window called: force={}, pulse_flag={}, pulse_native_visible={}",
            true, state.pulse.visible(), pulse_natively_visible(app));
  // Each guard under its own lock, one after the other.
  if (!state.dictation.dictation_state().is_idle() || !state.command.command_state().is_idle()) {
    log::info(log::target::lib, "show_main_window: skipping because dictation/command is active");
    return;
  }
  if (const auto clicked = state.pulse.click_time()) {
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::now() - *clicked);
    // The comparison is strict: a click 1999 ms old still suppresses, one 2000 ms old does not.
    if (age < pulse_click_suppression) {
      log::info(log::target::lib, "show_main_window: suppressing for Vezov click ({} ms old)", age.count());
      return;
    }
  }
  if (const auto main = app->window(main_label)) {
    log::info(log::target::lib, "show_main_window: showing and focusing main window");
    bring_forward(*main);
  }
}

void on_tray_menu_event(const platform::AppHandle& app, std::string_view item_id,
                        const DictationToggle& toggle) {
  if (item_id == "show") {
    log::info(log::target::lib, "Tray: show action triggered");
    show_main_window(app);
  } else if (item_id == "dictate") {
    // Calling an empty std::function would throw, so without a toggle the entry does nothing.
    if (toggle) toggle(app);
  } else if (item_id == "settings") {
    show_main_window(app);
    // Sent even when show_main_window returned early at a guard; the payload carries its own
    // quotes.
    if (app->window(main_label)) (void)app->emit(platform::events::navigate, "\"settings\"");
  } else if (item_id == "quit") {
    app->exit(0);
  }
}

platform::MenuEventHandler tray_menu_handler(DictationToggle toggle) {
  return [toggle = std::move(toggle)](const platform::AppHandle& app, std::string_view item_id) {
    on_tray_menu_event(app, item_id, toggle);
  };
}

void on_tray_icon_event(const platform::AppHandle& app, const platform::TrayEvent& event) {
  if (event.kind != platform::TrayEventKind::double_click) return;
  if (const auto main = app->window(main_label)) {
    log::info(log::target::lib, "Tray: double-click detected, showing window");
    bring_forward(*main);
  }
}

}  // namespace quillo::tray
