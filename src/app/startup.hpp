#pragma once
// Start-up: everything run() does before it hands the main thread to the shell's event loop,
// split into steps that tests can run on their own.
#include <memory>
#include <string>
#include <vector>

#include "app/app_state_fwd.hpp"
#include "app/settings.hpp"
#include "app/setup.hpp"
#include "dictation/injection_request.hpp"
#include "dictation/types.hpp"
#include "hotkeys/config.hpp"
#include "platform/app_handle.hpp"
#include "platform/shell_config.hpp"
#include "platform/shell_windows.hpp"
#include "runtime/runtime.hpp"

namespace quillo::app {

inline constexpr std::size_t insertion_queue_capacity = 32;
inline constexpr std::size_t context_thread_stack_size = 8 * 1024 * 1024;

// QUILLOVOICE_API_URL exactly as set (even empty) when it is valid UTF-8, else the built-in
// default. A set value that is not UTF-8, or not an absolute http or https URL, is logged in
// one warn line (its text left out when it holds control characters).
std::string api_base_url();

// The configuration start-up reads before the shell exists.
struct StartupConfig {
  std::string api_url;
  Settings settings;
  hotkeys::HotkeyBindings hotkeys;
};
StartupConfig load_startup_config();

// The shared state built from the configuration, holding the insertion queue's sending end.
std::shared_ptr<AppState> build_app_state(const StartupConfig& config,
                                          runtime::Sender<dictation::InjectionRequest> output_queue);

// A close request of any window hides it instead: the program ends only through an explicit exit.
void on_window_close(const platform::AppHandle& app, platform::Window& window, platform::WindowEvent& event);

// A second start of the program, in the running instance: logs the argument count, brings the
// main window forward for a sign-in callback and starts one deep-link task per link argument.
void on_second_instance(const platform::AppHandle& app, std::vector<std::string> args,
                        std::filesystem::path cwd, const SetupServices& services);

// The shell configuration fixed at build time: product, windows, pages, content security policy,
// deep-link scheme, updater.
platform::ShellContext generate_context();
// The policy for the pages, from the site and the extra entries ("directive source ...; ...") of
// the build settings; extra sources join their directive.
std::string content_security_policy(std::string_view site_url, std::string_view extra);
// The origin of the API base URL as a policy source ("http://127.0.0.1:8080"); empty for a URL
// that is no absolute http(s) URL, so no other text reaches the policy.
std::string api_connect_source(std::string_view api_url);

// The shell builder with the services in start-up's order and the handlers.
platform::ShellBuilder make_shell_builder(std::shared_ptr<platform::CrashReportSink> crash_reports,
                                          std::shared_ptr<AppState> state, platform::InvokeHandler dispatcher,
                                          SetupInputs inputs, SetupServices services = {});

}  // namespace quillo::app
