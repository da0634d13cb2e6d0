#pragma once
// The headless shell: a complete Shell without a display, the shell of this machine. Windows
// keep their size, position and visibility; the tray keeps its icon, tooltip and menu; shortcuts
// are registered; file dialogs answer cancelled (with a warning: they need the desktop window); the event
// loop runs on the thread that calls run(). The test controls (failures, records, injected events) are on
// fake::FakeShell.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/headless/page_server.hpp"
#include "platform/shell.hpp"

namespace quillo::platform::headless {

struct HeadlessOptions {
  // Create the windows the context declares when the app is built.
  bool create_declared_windows = true;
  // Open "Quillo Voice.log" in the log folder when the log service is added.
  bool open_log_file = true;
  // The program's own run on this machine: the single-instance service takes the per-user lock
  // (a later start hands its arguments over and ends the process), the URL scheme is registered
  // with the desktop, startup_urls() are the program's link arguments and open_url() runs
  // xdg-open. Off in tests, which record these instead.
  bool system_desktop = false;
  // Serve the pages' folder and the script bridge on 127.0.0.1 (see page_server.hpp); the address
  // with the bridge token goes to "pages-address" (mode 0600) in the private temporary folder and
  // is removed when the event loop ends.
  bool serve_pages = false;
  // The pages' folder; empty: the context's pages folder, relative to the program's own folder.
  std::filesystem::path pages_root;
  // The pages expose their helpers to tests.
  bool page_test = false;
};

class HeadlessShell;

class HeadlessWindow : public Window {
 public:
  HeadlessWindow(HeadlessShell& shell, const WindowConfig& config);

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

 protected:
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

  mutable std::mutex mutex_;
  State state_;

 private:
  std::expected<void, std::string> step(std::string_view operation, const std::string& detail);

  HeadlessShell& shell_;
  const std::string label_;
};

// Without a display there is no update service to ask: checks find no update.
class HeadlessUpdater : public Updater {
 public:
  explicit HeadlessUpdater(HeadlessShell& shell) : shell_(shell) {}
  std::expected<std::optional<UpdateInfo>, std::string> check() override;
  std::expected<void, std::string> download_and_install(
      const UpdateInfo& update,
      const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& progress) override;

 private:
  HeadlessShell& shell_;
};

class HeadlessShell : public Shell {
 public:
  // Adds the services in the configuration's order, creates the declared windows and opens the
  // log file for the log service. A shell without a run time in its configuration gets one of
  // its own.
  static std::expected<std::shared_ptr<HeadlessShell>, std::string> build(ShellConfig config,
                                                                          ShellContext context,
                                                                          HeadlessOptions options = {});
  HeadlessShell(ShellConfig config, ShellContext context, HeadlessOptions options);
  ~HeadlessShell() override;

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

  // Without a display no dialog can be shown: both answer cancelled, with a warning.
  FileDialogAnswer open_file_dialog(const FileDialogOptions& options) override;
  FileDialogAnswer save_file_dialog(const FileDialogOptions& options) override;
  void message_dialog(std::string_view title, std::string_view message, MessageKind kind) override;

  std::expected<void, std::string> init_global_shortcuts(ShortcutHandler handler) override;
  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override;
  std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) override;
  bool is_shortcut_registered(const Shortcut& shortcut) override;

  std::expected<void, std::string> register_url_scheme(std::string_view scheme) override;
  std::expected<std::vector<std::string>, std::string> startup_urls() override;
  // Without a desktop no links arrive while the program runs (a second start's links go to the
  // single-instance service); the handlers are kept for a shell that delivers them.
  void on_deep_link(DeepLinkHandler handler) override;

  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> reveal_item_in_dir(const std::filesystem::path& path) override;

  OsInfo os_info() override;
  Updater& updater() override { return updater_; }
  // Runs the program's end work and re-executes the program's file in this process (see
  // posix/restart.hpp); the lock, the pages' server and every other descriptor go with the exec.
  std::expected<void, std::string> restart() override;

  int run() override;
  void exit(int code) override;
  void run_on_main_thread(std::function<void()> work) override;

 protected:
  friend class HeadlessWindow;
  friend class HeadlessUpdater;

  // The services, the declared windows and the log file, in that order (see build()).
  std::expected<void, std::string> start();

  // Hooks for a test shell. Every operation reports itself as one line of text ("window main
  // set_size 1300x860", "tray build quillo-tray"), and every emitted event with its payload;
  // the headless shell keeps neither. An operation fails with the text failure() answers for
  // its name ("emit", "window.set_zoom"); the headless shell's never fail.
  virtual void record(std::string line);
  virtual void emitted(std::string_view target, std::string_view event, std::string_view payload_json);
  virtual std::optional<std::string> failure(std::string_view operation) const;
  virtual std::shared_ptr<HeadlessWindow> make_window(const WindowConfig& config);
  // Hands an event to the pages of window `label` (every window's when empty): the pages' server's
  // connections here. It may be called with the shell's lock held: it must not take it.
  virtual void deliver_event(std::string_view label, std::string_view event, std::string_view payload_json);

  std::shared_ptr<void> managed_state(std::type_index type) override;
  // Calls every deep-link handler with `urls`, outside the shell's lock.
  void deliver_deep_links(const std::vector<std::string>& urls);
  void window_closed(const std::string& label);

  ShellConfig config_;
  ShellContext context_;
  HeadlessOptions options_;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_;
  std::vector<DeepLinkHandler> deep_link_handlers_;
  std::optional<TrayConfig> tray_;
  std::optional<ShortcutHandler> shortcut_handler_;
  std::vector<Shortcut> shortcuts_;
  std::optional<int> exit_code_;

  // The main-thread queue.
  std::condition_variable wake_;
  std::deque<std::function<void()>> main_queue_;

 private:
  // The single-instance service of the system desktop; ends the process in a later start.
  void claim_single_instance();
  // The pages' server and its address file; stop_pages() is safe to call more than once.
  void serve_pages();
  void stop_pages();
  std::string window_for_page(std::string_view page);

  std::map<std::string, std::string, std::less<>> window_pages_;  // label -> page, under mutex_
  std::unique_ptr<PageServer> page_server_;
  std::filesystem::path pages_address_file_;

  HeadlessUpdater updater_;
  std::shared_ptr<void> single_instance_;  // the held lock and listener (system desktop)
};

// The production headless shell of the program (single instance, URL scheme, opener, the pages'
// server); what build_shell() answers on a machine without a display.
std::expected<std::shared_ptr<Shell>, std::string> build_system_headless_shell(ShellConfig config,
                                                                               ShellContext context);

}  // namespace quillo::platform::headless
