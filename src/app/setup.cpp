#include "app/setup.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "app/app_state.hpp"
#include "app/autostart.hpp"
#include "app/crash_report.hpp"
#include "app/permissions.hpp"
#include "app/settings.hpp"
#include "app/url_scheme.hpp"
#include "audio/audio.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "platform/event_names.hpp"
#include "platform/shell.hpp"
#include "quillo/build_config.hpp"

namespace quillo::app {
namespace {

using Handle = platform::AppHandle;

constexpr double main_window_zoom = 1.125;

// A thread that cannot be created ends the program.
template <class Start>
void or_panic(Start&& start) {
  try {
    std::forward<Start>(start)();
  } catch (const std::system_error& e) {
    panic(fmt::format("failed to spawn thread: {}", e.what()));
  }
}

void start_detached_thread(const std::function<void(Handle)>& body, const Handle& app) {
  if (!body) return;
  or_panic([&] { std::thread(body, app).detach(); });
}

// The main window's size, minimum size, zoom and menu; each failure is ignored.
void size_main_window(const Handle& app) {
  auto main = app->window("main");
  if (!main) return;
  (void)main->set_size(main_window_size);
  (void)main->set_min_size(main_window_size);
  (void)main->set_zoom(main_window_zoom);
  (void)main->remove_menu();
}

// Enables start at login on the first launch; on later ones repairs a missing or stale entry,
// but leaves one the user switched off. The desktop's own entry follows, never switched on
// behind the user's back.
void start_at_login(platform::Registry& registry, const platform::ShellContext& context,
                    const SetupInputs& inputs) {
  const std::string_view product_name = context.product_name;
  if (!inputs.autostart_initialized) {
    log::info(log::target::lib, "First launch detected — enabling autostart");
    auto enabled = write_autostart_entry(registry, product_name, true);
    if (enabled) enabled = keep_login_item(context.identifier, product_name);
    if (!enabled) {
      // The settings stay unsaved, so the next launch tries again.
      log::error(log::target::lib, "Failed to enable autostart: {}", enabled.error());
      return;
    }
    if (auto saved = save_settings(inputs.context_awareness, inputs.language, inputs.auto_update_on_launch);
        !saved) {
      log::error(log::target::lib, "Failed to persist autostart_initialized flag: {}", saved.error());
    }
    return;
  }
  auto entry = inspect_autostart_entry(registry, product_name);
  if (!entry) {
    log::error(log::target::lib, "Failed to inspect Windows autostart entry: {}", entry.error());
    return;
  }
  if (*entry == AutostartEntry::switched_off) return;
  if (*entry == AutostartEntry::missing_or_stale) {
    log::info(log::target::lib, "Windows autostart entry missing or stale — rewriting");
    if (auto repaired = write_autostart_entry(registry, product_name, true); !repaired) {
      log::error(log::target::lib, "Failed to repair Windows autostart entry: {}", repaired.error());
      return;
    }
  }
  if (auto kept = keep_login_item(context.identifier, product_name); !kept) {
    log::error(log::target::lib, "Failed to repair the autostart entry: {}", kept.error());
  }
}

// The shell's deep-link service takes the scheme, and the system's registration is written
// through the registry.
void register_scheme(const Handle& app, platform::Registry& registry) {
  auto registered = app->register_url_scheme(url_scheme);
  if (registered) {
    auto exe = url_scheme_exe_path();
    registered = exe ? write_url_scheme(registry, url_scheme, app->context().identifier, *exe)
                     : std::expected<void, std::string>(std::unexpected(exe.error()));
  }
  if (!registered) log::warn(log::target::lib, "Failed to register deep link scheme: {}", registered.error());
}

void spawn_deep_link(const Handle& app, const SetupServices& services, const std::string& url) {
  if (!services.handle_deep_link || !url.starts_with(deep_link_prefix)) return;
  app->runtime().spawn(services.handle_deep_link(app, url));
}

// Handles links that arrive while the program runs, then those it was started with.
void start_deep_links(const Handle& app, const SetupServices& services) {
  // The handler lives in the shell, so it holds the shell weakly.
  std::weak_ptr<platform::Shell> weak_app = app;
  app->on_deep_link([weak_app, services](const std::vector<std::string>& urls) {
    auto app = weak_app.lock();
    if (!app) return;
    for (const std::string& url : urls) spawn_deep_link(app, services, url);
  });
  if (auto urls = app->startup_urls()) {
    for (const std::string& url : *urls) spawn_deep_link(app, services, url);
  }
}

// Starts the keyboard hook, the key observer and the hotkey handlers.
void start_hotkeys(const Handle& app, AppState& state, const SetupServices& services) {
  const std::size_t fn_binding_count = state.hotkeys.bindings()->fn_bindings.size();
  if (services.reregister_win_hotkey_bindings) services.reregister_win_hotkey_bindings(app);
  if (services.start_keyboard_hook) or_panic([&] { services.start_keyboard_hook(); });
  if (services.observe_terminal_submit && services.set_key_observer) {
    services.set_key_observer(services.observe_terminal_submit(app));
  }
  log::info(log::target::lib, "Windows low-level keyboard hook hotkeys registered");
  if (services.register_hotkey_handlers) services.register_hotkey_handlers(app, state);
  (void)app->emit_json(platform::events::permission_status,
                       serialize_permission_status(build_permission_status()));
  log::info(log::target::lib, "Hotkeys registered ({} Fn bindings, rest global)", fn_binding_count);
}

// Starts the global-shortcut plug-in, then the hotkeys; if the plug-in fails, hotkeys stay off
// and a "hotkey-error" event goes out.
void start_global_shortcuts(const Handle& app, AppState& state, const SetupServices& services) {
  platform::ShortcutHandler handler;
  if (services.on_global_shortcut) {
    handler = services.on_global_shortcut();
  }
  if (auto started = app->init_global_shortcuts(std::move(handler)); !started) {
    log::error(log::target::lib, "Global shortcut plugin failed to init: {}", started.error());
    state.hotkeys.set_ok(false);
    (void)app->emit_json(platform::events::hotkey_error, json::OrderedJson(std::string(hotkey_error_text)));
    return;
  }
  start_hotkeys(app, state, services);
}

}  // namespace

std::expected<void, std::string> setup_app(const platform::AppHandle& app, const SetupInputs& inputs,
                                           const SetupServices& services) {
  AppState& state = app->state<AppState>();
  const std::shared_ptr<platform::Registry> registry =
      services.registry ? services.registry : platform::system_registry();

  log::info(log::target::lib, "Quillo v{} starting", build::version);
  size_main_window(app);
  if (services.dictation_output_task && inputs.output_receiver) {
    app->runtime().spawn(services.dictation_output_task(app, std::move(*inputs.output_receiver)));
  }
  start_detached_thread(services.pulse_position_thread, app);
  start_detached_thread(services.pulse_theme_thread, app);
  start_at_login(*registry, app->context(), inputs);
  register_scheme(app, *registry);
  start_deep_links(app, services);
  start_global_shortcuts(app, state, services);

  if (services.build_tray) {
    if (auto tray = services.build_tray(app); !tray) return tray;
  }

  audio::cleanup_orphaned_audio();
  app->runtime().spawn(connection_status_task(app, services.reachability));
  if (auto main = app->window("main")) (void)main->set_decorations(false);
  if (services.update_check_task) app->runtime().spawn(services.update_check_task(app));
  return {};
}

}  // namespace quillo::app
