#pragma once
// The headless shell with test controls: every call is recorded as one line of text and every
// emitted event with the exact JSON text of its payload, so tests assert on outcomes; tests make
// operations fail and play the user's and the system's side (command calls from pages, close
// requests, deep links, second starts, shortcut presses, tray clicks, dialog answers).
//
// Call records read like "service log", "window main set_size 1300x860", "tray build quillo-tray",
// "global_shortcut init", "deep_link register quillovoice", "open_url https://example.org".
// Failure names: "build", "service.<name>", "global_shortcut", "global_shortcut.register", "tray",
// "deep_link.register", "deep_link.startup_urls", "emit", "open_url", "reveal", "create_window",
// "restart", "updater.check", "updater.install", "window.<operation>" (e.g. "window.set_zoom").
// The production shells keep none of this: the records and failures live here only.
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/headless/headless_shell.hpp"

namespace quillo::platform::fake {

struct FakeShellOptions {
  bool create_declared_windows = true;
  bool open_log_file = true;
  // Operations that fail from the start (see FakeShell::fail()), e.g. {"build", "no display"}.
  std::map<std::string, std::string> failures;
  // The pages' server of the headless shell (page tests), with its helpers exposed to tests.
  bool serve_pages = false;
  std::filesystem::path pages_root;
};

struct EmittedEvent {
  std::string target;  // window label, or "" for every window
  std::string event;
  std::string payload;  // JSON text
  bool operator==(const EmittedEvent&) const = default;
};

class FakeShell;

// A headless window whose calls are recorded and can fail, whose state tests read and whose
// minimising they play.
class FakeWindow : public WindowCore {
 public:
  FakeWindow(FakeShell& shell, const WindowConfig& config);
  using WindowCore::State;
  State state() const;
  // The settings the window was created with.
  const WindowConfig& config() const { return config_; }
  void set_minimized(bool minimized);
  // The scale of the monitor the window is on.
  void set_scale(double scale);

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
  // Recorded; opens nothing.
  std::expected<void, std::string> open_inspector() override;

 private:
  // Records "window <label> <operation> <detail>" and answers the operation's injected failure.
  std::expected<void, std::string> step(std::string_view operation, const std::string& detail);
  std::expected<void, std::string> query(std::string_view operation) const;

  FakeShell& shell_;
  const WindowConfig config_;
};

// The updater of the fake shell: checks find no update, installs report their whole progress.
class FakeUpdater : public Updater {
 public:
  explicit FakeUpdater(FakeShell& shell) : shell_(shell) {}
  std::expected<std::optional<UpdateInfo>, std::string> check() override;
  std::expected<void, std::string> download_and_install(
      const UpdateInfo& update,
      const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& progress) override;

 private:
  FakeShell& shell_;
};

class FakeShell : public headless::HeadlessShell {
 public:
  static std::expected<std::shared_ptr<FakeShell>, std::string> build(ShellConfig config,
                                                                      ShellContext context,
                                                                      FakeShellOptions options = {});
  FakeShell(ShellConfig config, ShellContext context, FakeShellOptions options);

  // Makes the operation fail with `message` from now on (see the names above); clear with "".
  void fail(std::string operation, std::string message);
  // Adds a line to the call records; fakes of other services record their calls here too.
  void record(std::string line);
  // The injected failure of `operation`, if any.
  std::optional<std::string> failure(std::string_view operation) const;
  std::vector<std::string> calls() const;
  std::vector<EmittedEvent> events() const;
  void clear_records();

  // A page's command call from window `label`, answered when the command delivers (waits for a
  // command that runs as a task). Synchronous commands run on the calling thread.
  InvokeResult invoke(std::string command, InvokePayload payload, std::string label = "main");
  // A close request of a window, through the window-event handler (the window closes unless the
  // handler prevents it).
  void request_close(std::string_view label);
  // The deep-link service receiving URLs while the program runs.
  void deliver_urls(const std::vector<std::string>& urls);
  void set_startup_urls(std::vector<std::string> urls);
  // A second start of the program with `args`.
  void second_instance(std::vector<std::string> args, std::filesystem::path cwd = {},
                       SecondStartAnswer answer = {});
  // The global-shortcut service seeing `shortcut` pressed or released.
  void shortcut_event(const Shortcut& shortcut, ShortcutState state);
  // Tray interaction.
  void tray_event(const TrayEvent& event);
  void click_menu_item(std::string_view id);
  std::optional<TrayConfig> tray() const;
  // The user's answers to the next file dialogs, served in order; with none queued the user
  // cancels. Each dialog shown is kept with its kind and options.
  void queue_dialog_answer(FileDialogAnswer answer);
  struct ShownDialog {
    FileDialogKind kind;
    FileDialogOptions options;
  };
  std::vector<ShownDialog> dialogs() const;
  bool exit_requested() const;
  // Runs the main-thread work queued so far on the calling thread, in order, when the event loop
  // does not run; answers how many items ran.
  std::size_t run_main_thread_work();

  // The shell's calls, recorded and failing as above, then the headless shell's.
  std::expected<std::shared_ptr<Window>, std::string> create_window(const WindowConfig& config) override;
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override;
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           std::string_view payload_json) override;
  std::expected<void, std::string> build_tray(TrayConfig config) override;
  std::expected<void, std::string> set_tray_tooltip(std::string_view id, std::string_view tooltip) override;
  FileDialogAnswer open_file_dialog(const FileDialogOptions& options) override;
  FileDialogAnswer save_file_dialog(const FileDialogOptions& options) override;
  void message_dialog(std::string_view title, std::string_view message, MessageKind kind) override;
  std::expected<void, std::string> init_global_shortcuts(ShortcutHandler handler) override;
  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override;
  std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) override;
  std::expected<void, std::string> register_url_scheme(std::string_view scheme) override;
  std::expected<std::vector<std::string>, std::string> startup_urls() override;
  void on_deep_link(DeepLinkHandler handler) override;
  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> reveal_item_in_dir(const std::filesystem::path& path) override;
  Updater& updater() override { return updater_; }
  // Recorded as "restart"; the process goes on as it is. Fails as "restart" makes it.
  std::expected<void, std::string> restart() override;
  int run() override;

 protected:
  std::expected<void, std::string> add_service(Service service) override;
  std::shared_ptr<WindowCore> make_window(const WindowConfig& config) override;
  void window_closed(const std::string& label) override;

 private:
  void emitted(std::string_view target, std::string_view event, std::string_view payload_json);

  mutable std::mutex records_mutex_;
  std::vector<std::string> calls_;
  std::vector<EmittedEvent> events_;
  std::map<std::string, std::string, std::less<>> failures_;
  std::vector<std::string> startup_urls_;
  FileDialogAnswer file_dialog(FileDialogKind kind, const FileDialogOptions& options);
  std::deque<FileDialogAnswer> dialog_answers_;
  std::vector<ShownDialog> dialogs_;
  FakeUpdater updater_;
};

}  // namespace quillo::platform::fake
