#pragma once
// The application shell: what the program needs from a desktop web-view shell, named for what the
// program does with it. Windows are found by label; events go to every window or to one; the tray,
// dialogs, global shortcuts, single instance, deep links, opener, operating-system information, the
// updater and crash-report forwarding are services of the shell; the shell owns the program's run
// time and its main-thread event loop.
//
// Each service's types have a header of their own, included here: shell_windows.hpp,
// shell_tray.hpp, shell_dialogs.hpp, shell_shortcuts.hpp, shell_deep_links.hpp, shell_system.hpp
// (operating-system information, updater, crash reports) and shell_config.hpp (the context, the
// builder and its configuration). Command calls from the pages (InvokeCall and its responder)
// are in shell_commands.hpp, which brings the JSON values with it; a header that only holds the
// app handle includes app_handle.hpp.
//
// A ShellBuilder collects the configuration (services in the order they are added, handlers,
// managed state); build_shell() turns it into a running Shell of the backend the build selected (the
// headless shell of platform/headless/, the desktop one of platform/webkitgtk/; tests: FakeShell).
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "json/json_fwd.hpp"
#include "platform/app_handle.hpp"
#include "platform/shell_config.hpp"
#include "platform/shell_deep_links.hpp"
#include "platform/shell_dialogs.hpp"
#include "platform/shell_shortcuts.hpp"
#include "platform/shell_system.hpp"
#include "platform/shell_tray.hpp"
#include "platform/shell_windows.hpp"

namespace quillo::runtime {
class Runtime;
}

namespace quillo::platform {

class Shell : public std::enable_shared_from_this<Shell> {
 public:
  virtual ~Shell() = default;

  AppHandle handle() { return shared_from_this(); }
  virtual const ShellContext& context() const = 0;
  virtual runtime::Runtime& runtime() = 0;

  // Managed state registered through the builder. A lookup that finds none is a programming
  // error and ends the program.
  template <class T>
  T& state() {
    auto found = managed_state(std::type_index(typeid(T)));
    if (!found) missing_state(typeid(T).name());
    return *static_cast<T*>(found.get());
  }

  // Windows.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual std::expected<std::shared_ptr<Window>, std::string> create_window(const WindowConfig& config) = 0;

  // Events to pages: `payload_json` is the payload's JSON text ("null" for none).
  virtual std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) = 0;
  virtual std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                                   std::string_view payload_json) = 0;
  std::expected<void, std::string> emit_json(std::string_view event, const json::OrderedJson& payload);

  // Tray.
  virtual std::expected<void, std::string> build_tray(TrayConfig config) = 0;
  virtual std::expected<void, std::string> set_tray_icon(std::string_view id, RgbaImage image) = 0;
  virtual std::expected<void, std::string> set_tray_tooltip(std::string_view id,
                                                            std::string_view tooltip) = 0;
  // Whether the user can reach the tray icon now: false before build_tray, and on a desktop where
  // no tray host has taken the icon (no notification area that speaks the tray protocol).
  virtual bool tray_shown() = 0;

  // Dialogs: blocking, called on the main thread (tasks go through platform/file_dialog.hpp).
  // The open dialog chooses one file.
  virtual FileDialogAnswer open_file_dialog(const FileDialogOptions& options) = 0;
  virtual FileDialogAnswer save_file_dialog(const FileDialogOptions& options) = 0;
  virtual void message_dialog(std::string_view title, std::string_view message, MessageKind kind) = 0;

  // Global shortcuts: init adds the service with its handler (and can fail); shortcuts are then
  // registered one by one.
  virtual std::expected<void, std::string> init_global_shortcuts(ShortcutHandler handler) = 0;
  virtual std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) = 0;
  virtual std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) = 0;
  virtual bool is_shortcut_registered(const Shortcut& shortcut) = 0;

  // Deep links: register a URL scheme with the system; the URLs the program was started with;
  // handlers for the URLs the system hands over while the program runs.
  virtual std::expected<void, std::string> register_url_scheme(std::string_view scheme) = 0;
  virtual std::expected<std::vector<std::string>, std::string> startup_urls() = 0;
  using DeepLinkHandler = platform::DeepLinkHandler;
  virtual void on_deep_link(DeepLinkHandler handler) = 0;

  // Opener.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  virtual std::expected<void, std::string> reveal_item_in_dir(const std::filesystem::path& path) = 0;

  virtual OsInfo os_info() = 0;
  virtual Updater& updater() = 0;
  // Ends the program and starts its executable again, with the same arguments, in its place (an
  // update installed in place takes effect so). Returns only when that cannot happen, with the
  // reason, which is also logged; the program then goes on.
  virtual std::expected<void, std::string> restart() = 0;

  // The event loop: calls the setup handler once on the calling (main) thread, then serves
  // main-thread work until exit() is called, and answers the exit code. A setup error ends the
  // loop at once with code 1.
  virtual int run() = 0;
  // Asks the event loop to end with `code`; callable from any thread.
  virtual void exit(int code) = 0;
  // Runs `work` on the main thread, in the order posted.
  virtual void run_on_main_thread(std::function<void()> work) = 0;

 protected:
  virtual std::shared_ptr<void> managed_state(std::type_index type) = 0;

 private:
  [[noreturn]] static void missing_state(const char* type_name);
};

// Builds the shell for this machine from the builder's configuration and the generated context;
// defined once, by the shell backend the build selects.
std::expected<std::shared_ptr<Shell>, std::string> build_shell(ShellConfig config, ShellContext context);

}  // namespace quillo::platform
