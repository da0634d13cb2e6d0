#pragma once
// The headless shell: a complete Shell without a display. Windows, the tray, shortcuts, deep links
// and dialogs are simulated; every call is recorded as one line of text, and every emitted event
// with the exact JSON text of its payload, so tests assert on outcomes. The event loop runs on
// the thread that calls run(). Tests make a service fail with fail().
//
// Call records read like "service log", "window main set_size 1300x860", "tray build quillo-tray",
// "global_shortcut init", "deep_link register quillovoice", "open_url https://example.org".
// Failure names: "build", "global_shortcut", "tray", "deep_link.register", "deep_link.startup_urls",
// "emit", "open_url", "create_window", "window.<operation>" (e.g. "window.set_zoom").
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

#include "platform/shell.hpp"

namespace quillo::platform::sim {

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
  // Operations that fail from the start (see fail()), e.g. {"build", "no display"}.
  std::map<std::string, std::string> failures;
};

struct EmittedEvent {
  std::string target;  // window label, or "" for every window
  std::string event;
  std::string payload;  // JSON text
  bool operator==(const EmittedEvent&) const = default;
};

class HeadlessShell;

class SimWindow : public Window {
 public:
  SimWindow(HeadlessShell& shell, const WindowConfig& config);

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
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> unminimize() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<bool, std::string> is_visible() override;
  std::expected<void, std::string> close() override;
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override;

  // The simulated state, for tests.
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
  };
  State state() const;
  void set_minimized(bool minimized);

 private:
  std::expected<void, std::string> step(std::string_view operation, const std::string& detail);

  HeadlessShell& shell_;
  const std::string label_;
  mutable std::mutex mutex_;
  State state_;
};

class SimUpdater : public Updater {
 public:
  explicit SimUpdater(HeadlessShell& shell) : shell_(shell) {}
  std::expected<std::optional<UpdateInfo>, std::string> check() override;
  std::expected<void, std::string> download_and_install(
      const UpdateInfo& update,
      const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& progress) override;
  // The answer of the next checks (none: no update).
  void set_available(std::optional<UpdateInfo> update);

 private:
  HeadlessShell& shell_;
  std::mutex mutex_;
  std::optional<UpdateInfo> available_;
};

class HeadlessShell : public Shell {
 public:
  // Adds the services in the configuration's order (recording "service <name>" for each),
  // creates the declared windows and opens the log file for the log service. A shell without a
  // run time in its configuration gets one of its own.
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
  void listen(std::string event, Listener listener) override;

  std::expected<void, std::string> build_tray(TrayConfig config) override;
  std::expected<void, std::string> set_tray_icon(std::string_view id, RgbaImage image) override;
  std::expected<void, std::string> set_tray_tooltip(std::string_view id, std::string_view tooltip) override;

  std::optional<std::filesystem::path> open_file_dialog(const FileDialogOptions& options) override;
  std::optional<std::filesystem::path> save_file_dialog(const FileDialogOptions& options) override;
  void message_dialog(std::string_view title, std::string_view message, MessageKind kind) override;

  std::expected<void, std::string> init_global_shortcuts(ShortcutHandler handler) override;
  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override;
  std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) override;
  bool is_shortcut_registered(const Shortcut& shortcut) override;

  std::expected<void, std::string> register_url_scheme(std::string_view scheme) override;
  std::expected<std::vector<std::string>, std::string> startup_urls() override;

  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> reveal_item_in_dir(const std::filesystem::path& path) override;

  OsInfo os_info() override;
  Updater& updater() override { return updater_; }

  int run() override;
  void exit(int code) override;
  void run_on_main_thread(std::function<void()> work) override;

  // ---- for tests --------------------------------------------------------------------------

  // Makes the operation fail with `message` from now on (see the names above); clear with "".
  void fail(std::string operation, std::string message);
  std::vector<std::string> calls() const;
  std::vector<EmittedEvent> events() const;
  void clear_records();

  // A page's command call from window `label`, answered when the command delivers (waits for a
  // command that runs as a task). Synchronous commands run on the calling thread.
  InvokeResult invoke(std::string command, InvokePayload payload, std::string label = "main");
  // A close request of a window, through the window-event handler (the window closes unless the
  // handler prevents it).
  void request_close(std::string_view label);
  // The deep-link service receiving URLs while the program runs ("deep-link://new-url").
  void deliver_urls(const std::vector<std::string>& urls);
  void set_startup_urls(std::vector<std::string> urls);
  // A second start of the program with `args`.
  void second_instance(std::vector<std::string> args, std::filesystem::path cwd = {});
  // The global-shortcut service seeing `shortcut` pressed or released.
  void shortcut_event(const Shortcut& shortcut, ShortcutState state);
  // Tray interaction.
  void tray_event(const TrayEvent& event);
  void click_menu_item(std::string_view id);
  std::optional<TrayConfig> tray() const;
  // The answers of the next file dialogs (none: the user cancels).
  void set_dialog_answer(std::optional<std::filesystem::path> path);
  SimUpdater& sim_updater() { return updater_; }
  bool exit_requested() const;
  // Runs the main-thread work queued so far on the calling thread, in order, when the event loop
  // does not run; answers how many items ran.
  std::size_t run_main_thread_work();

  // Used by SimWindow.
  void record(std::string line);
  std::optional<std::string> failure(std::string_view operation) const;
  void window_closed(const std::string& label);

 protected:
  std::shared_ptr<void> managed_state(std::type_index type) override;

 private:
  void notify_listeners(std::string_view event, std::string_view payload_json);
  // The single-instance service of the system desktop; ends the process in a later start.
  void claim_single_instance();

  ShellConfig config_;
  ShellContext context_;
  HeadlessOptions options_;

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<EmittedEvent> events_;
  std::map<std::string, std::string, std::less<>> failures_;
  std::map<std::string, std::shared_ptr<SimWindow>, std::less<>> windows_;
  std::map<std::string, std::vector<Listener>, std::less<>> listeners_;
  std::optional<TrayConfig> tray_;
  std::optional<ShortcutHandler> shortcut_handler_;
  std::vector<Shortcut> shortcuts_;
  std::vector<std::string> startup_urls_;
  std::optional<std::filesystem::path> dialog_answer_;
  SimUpdater updater_;
  std::shared_ptr<void> single_instance_;  // the held lock and listener (system desktop)

  // The main-thread queue.
  std::condition_variable wake_;
  std::deque<std::function<void()>> main_queue_;
  std::optional<int> exit_code_;
};

// Operating-system information of the running kernel (uname): family "linux", the release's
// leading "major.minor.patch" numbers, the machine name as architecture.
OsInfo uname_os_info();

}  // namespace quillo::platform::sim
