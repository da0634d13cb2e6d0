/*
 * Answers small questions about the build, the foreground program and permissions, and acts on
 * windows and links through the application handle. The functions hold no state of their own; what
 * varies comes from the build configuration or the arguments. Two of them have an overload that
 * takes the build kind or the placement as an argument, and the shorter form fills in the
 * program's own. Links and settings pages are checked against fixed values before the shell is
 * asked to open them.
 */
#include "ipc/system_commands.hpp"

#include <fmt/format.h>

#include "app/permissions.hpp"
#include "dictation/dictation.hpp"
#include "log/log.hpp"
#include "platform/event_names.hpp"
#include "platform/shell.hpp"
#include "platform/shell_commands.hpp"
#include "quillo/build_config.hpp"
#include "stt/web_url.hpp"
#include "vezov/pulse.hpp"

namespace quillo::ipc {

std::string get_version() { return build::version; }

bool is_dev_build() { return build::dev_build; }

std::expected<void, std::string> open_devtools(const platform::AppHandle& app,
                                               std::string_view window_label) {
  return open_devtools(app, window_label, build::dev_build);
}

std::expected<void, std::string> open_devtools(const platform::AppHandle& app, std::string_view window_label,
                                               bool developer_build) {
  const std::shared_ptr<platform::Window> window = app->window(window_label);
  if (!window) return std::unexpected(platform::window_not_found_error(window_label));
  // The window is looked up before this test, so an unknown label is an error in every build,
  // while a known one succeeds here without opening anything.
  if (!developer_build) return {};
  return window->open_inspector();
}

std::optional<std::string> get_active_window_name() { return dictation::foreground_process_name(); }

runtime::Task<std::optional<std::string>> get_active_window_name_task(platform::AppHandle app) {
  auto query = [] { return get_active_window_name(); };
  // The task is suspended while a blocking-pool thread waits for the desktop, so the run time's
  // own threads stay free.
  co_return co_await app->runtime().spawn_blocking(std::move(query));
}

json::OrderedJson check_permissions_cmd() {
  return app::serialize_permission_status(app::build_permission_status());
}

void request_mic_permission() { log::info(log::target::lib, "request_mic_permission: called"); }

void emit_fake_update(const platform::AppHandle& app, const std::string& version) {
  (void)app->emit_json(platform::events::update_available, json::OrderedJson(version));
  log::info(log::target::lib, "Emitted fake update-available for v{}", version);
}

std::expected<void, std::string> sync_pulse_window(const platform::AppHandle& app, bool expanded) {
  return sync_pulse_window(app, expanded, vezov::pulse_position);
}

std::expected<void, std::string> sync_pulse_window(const platform::AppHandle& app, bool expanded,
                                                   const PulsePlacement& place) {
  const std::shared_ptr<platform::Window> window = app->window("quillo-bar");
  if (!window) return {};
  const platform::LogicalSize size =
      expanded ? platform::LogicalSize{248, 30} : platform::LogicalSize{120, 80};
  // The place is worked out before the window is touched: if this fails, the window stays as it
  // was, visible or not.
  const auto position = place(app, size.width, size.height);
  if (!position) return std::unexpected(position.error());
  (void)window->hide();
  if (auto sized = window->set_size(size); !sized)
    return std::unexpected(fmt::format("Failed to size Vezov window: {}", sized.error()));
  if (auto moved = window->set_position(*position); !moved)
    return std::unexpected(fmt::format("Failed to position Vezov window: {}", moved.error()));
  (void)window->show();
  return {};
}

// Empty when the build's site URL cannot be parsed, which makes open_url refuse every link.
std::string site_host() {
  const auto site = stt::parse_web_url(build::site_url);
  return site ? site->host : std::string();
}

std::expected<void, std::string> open_url(const platform::AppHandle& app, const std::string& url) {
  const auto parsed = stt::parse_web_url(url);
  if (!parsed) return std::unexpected(std::string("Invalid URL."));
  // The comparison below is exact, so a subdomain of the site is refused, and so is a plain http
  // link to the right host.
  const std::string host = site_host();
  // The parsed host, not a text prefix: "https://{host}@evil.test" and "https://{host}.evil.test"
  // name other hosts.
  if (parsed->scheme != "https" || host.empty() || parsed->host != host)
    return std::unexpected(fmt::format("URL not allowed \u2014 only https://{} URLs can be opened.", host));
  if (auto opened = app->open_url(url); !opened)
    return std::unexpected(fmt::format("Failed to open URL: {}", opened.error()));
  return {};
}

std::expected<void, std::string> open_system_settings(const platform::AppHandle& app,
                                                      const std::string& pane) {
  // Only these two names get past this point, so the address built below cannot carry any other
  // text from the page.
  if (pane != "Privacy_Microphone" && pane != "Privacy_Accessibility")
    return std::unexpected(std::string("Unknown settings pane"));
  const std::string address = fmt::format("x-apple.systempreferences:com.apple.preference.security?{}", pane);
  if (auto opened = app->open_url(address); !opened)
    return std::unexpected(fmt::format("Failed to open settings: {}", opened.error()));
  return {};
}

}  // namespace quillo::ipc
