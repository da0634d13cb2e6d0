#pragma once
// What every shell backend shares: the windows by label with the state each keeps, the tray's
// configuration, the registered shortcuts, the deep-link handlers, the program's own single
// instance, URL scheme and opener on the system desktop, and the services' start. A backend adds
// its windows (make_window), its delivery of events to pages (deliver_event), its dialogs and its
// event loop. The headless shell (platform/headless/) and the desktop shell (platform/webkitgtk/)
// are both ShellCores; neither derives from the other.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace quillo::platform {

struct ShellOptions {
  // Create the windows the context declares when the app is built.
  bool create_declared_windows = true;
  // Open "Quillo Voice.log" in the log folder when the log service is added.
  bool open_log_file = true;
  // The program's own run on this machine: the single-instance service takes the per-user lock
  // (a later start hands its arguments over and ends the process), the URL scheme is registered
  // with the desktop, startup_urls() are the program's link arguments and open_url() runs
  // xdg-open. Off in tests.
  bool system_desktop = false;
  // The headless shell serves the pages' folder and the script bridge on 127.0.0.1 (see
  // headless/page_server.hpp); the desktop shell shows its pages in its own windows instead.
  bool serve_pages = false;
  // The pages' folder; empty: the context's pages folder, relative to the program's own folder.
  std::filesystem::path pages_root;
  // The pages expose their helpers to tests.
  bool page_test = false;
};

class ShellCore;

// A window's state as its calls leave it: a backend's window acts on its system window beside it.
class WindowCore : public Window {
 public:
  WindowCore(ShellCore& shell, const WindowConfig& config);

  std::string label() const override;
  std::expected<void, std::string> set_size(LogicalSize size) override;
  std::expected<void, std::string> set_min_size(std::optional<LogicalSize> size) override;
  std::expected<void, std::string> set_position(LogicalPosition position) override;
  std::expected<LogicalPosition, std::string> position() override;
  std::expected<LogicalSize, std::string> size() override;
  std::expected<void, std::string> set_zoom(double factor) override;
  std::expected<void, std::string> remove_menu() override;
  std::expected<void, std::string> set_decorations(bool on) override;
  std::expected<void, std::string> set_always_on_top(bool on) override;
  std::expected<void, std::string> set_ignore_cursor_events(bool ignore) override;
  std::expected<void, std::string> set_focusable(bool focusable) override;
  std::expected<double, std::string> scale_factor() override;
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> minimize() override;
  std::expected<void, std::string> unminimize() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<bool, std::string> is_visible() override;
  std::expected<void, std::string> close() override;
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override;
  // A window without a web view of its own (its page is in a browser) has no inspector to open.
  std::expected<void, std::string> open_inspector() override;

  struct State {
    LogicalSize size;
    std::optional<LogicalSize> min_size;
    LogicalPosition position;
    double zoom = 1.0;
    bool has_menu = true;
    bool decorations = true;
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    bool always_on_top = false;
    bool ignore_cursor_events = false;
    bool focusable = true;
    double scale = 1.0;
  };

 protected:
  mutable std::mutex mutex_;
  State state_;

 private:
  ShellCore& shell_;
  const std::string label_;
};

// Without an update service to ask, checks find no update.
class NoUpdater : public Updater {
 public:
  std::expected<std::optional<UpdateInfo>, std::string> check() override;
  std::expected<void, std::string> download_and_install(
      const UpdateInfo& update,
      const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& progress) override;
};

class ShellCore : public Shell {
 public:
  // A shell without a run time in its configuration gets one of its own.
  ShellCore(ShellConfig config, ShellContext context, ShellOptions options);
  ~ShellCore() override;

  const ShellContext& context() const override { return context_; }
  runtime::Runtime& runtime() override { return *config_.runtime; }

  std::shared_ptr<Window> window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  std::expected<std::shared_ptr<Window>, std::string> create_window(const WindowConfig& config) override;

  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override;
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           std::string_view payload_json) override;

  std::expected<void, std::string> build_tray(TrayConfig config) override;
  std::expected<void, std::string> set_tray_icon(std::string_view id, RgbaImage image) override;
  std::expected<void, std::string> set_tray_tooltip(std::string_view id, std::string_view tooltip) override;
  // The core's tray is its record, shown as soon as it is built.
  bool tray_shown() override;

  void message_dialog(std::string_view title, std::string_view message, MessageKind kind) override;

  std::expected<void, std::string> init_global_shortcuts(ShortcutHandler handler) override;
  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override;
  std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) override;
  bool is_shortcut_registered(const Shortcut& shortcut) override;

  std::expected<void, std::string> register_url_scheme(std::string_view scheme) override;
  std::expected<std::vector<std::string>, std::string> startup_urls() override;
  // Links that arrive while the program runs go to these handlers (a second start's links go to
  // the single-instance service).
  void on_deep_link(DeepLinkHandler handler) override;

  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> reveal_item_in_dir(const std::filesystem::path& path) override;

  OsInfo os_info() override;
  Updater& updater() override { return updater_; }
  // Runs the program's end work and re-executes the program's file in this process (see
  // posix/restart.hpp); the lock, the pages' server and every other descriptor go with the exec.
  std::expected<void, std::string> restart() override;

 protected:
  friend class WindowCore;

  // The services in the configuration's order, then the declared windows.
  std::expected<void, std::string> start();
  // Adds one service: the single-instance lock and the log file where the options ask for them.
  virtual std::expected<void, std::string> add_service(Service service);
  // The backend's window for `config`; called with the shell's lock held.
  virtual std::shared_ptr<WindowCore> make_window(const WindowConfig& config) = 0;
  // Hands an event to the pages of window `label` (every window's when empty). It may be called
  // with the shell's lock held: it must not take it.
  virtual void deliver_event(std::string_view label, std::string_view event,
                             std::string_view payload_json) = 0;
  // Forgets a closed window and tells the window-event handler it was destroyed.
  virtual void window_closed(const std::string& label);

  // Runs the setup handler on the calling thread; false (with the error logged) when it fails.
  bool run_setup();
  // Keeps the first exit code asked for.
  void request_exit(int code);
  // Calls every deep-link handler with `urls`, outside the shell's lock.
  void deliver_deep_links(const std::vector<std::string>& urls);
  // A command call from a page of window `label`, on the main thread: the invoke handler's, or
  // the command-not-found error.
  void dispatch_invoke(InvokeCall& call);
  // The pages' folder: the options' or the context's beside the program.
  std::filesystem::path pages_root() const;

  std::shared_ptr<void> managed_state(std::type_index type) override;

  ShellConfig config_;
  ShellContext context_;
  ShellOptions options_;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows_;
  std::map<std::string, std::string, std::less<>> window_pages_;  // label -> page
  std::vector<DeepLinkHandler> deep_link_handlers_;
  std::optional<TrayConfig> tray_;
  std::optional<ShortcutHandler> shortcut_handler_;
  std::vector<Shortcut> shortcuts_;
  std::optional<int> exit_code_;

 private:
  // The single-instance service of the system desktop; ends the process in a later start.
  void claim_single_instance();

  NoUpdater updater_;
  std::shared_ptr<void> single_instance_;  // the held lock and listener (system desktop)
};

}  // namespace quillo::platform
