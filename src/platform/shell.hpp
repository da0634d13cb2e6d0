#pragma once
// The application shell: what the program needs from a desktop web-view shell, named for what the
// program does with it. Windows are found by label; events go to every window or to one; the tray,
// dialogs, global shortcuts, single instance, deep links, opener, operating-system information, the
// updater and crash-report forwarding are services of the shell; the shell owns the program's run
// time and its main-thread event loop.
//
// A ShellBuilder collects the configuration (services in the order they are added, handlers,
// managed state); build_shell() turns it into a running Shell of the backend the build selected (the
// headless shell of platform/headless/ or the desktop one of platform/webkitgtk/; tests: FakeShell).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace quillo::runtime {
class Runtime;
}

namespace quillo::platform {

class Shell;
// A clone of the app handle: what tasks, threads and callbacks hold to reach the shell.
using AppHandle = std::shared_ptr<Shell>;

// ---- global shortcuts: the service's own parsed shortcut ----------------------------------------

enum class Modifier : std::uint8_t { shift = 1, control = 2, alt = 4, super = 8 };

// A set of modifiers and one key named by its UI Events `code` value ("KeyV", "Enter", "F5").
struct Shortcut {
  std::uint8_t modifiers = 0;  // bits of Modifier
  std::string code;

  bool has(Modifier m) const { return (modifiers & static_cast<std::uint8_t>(m)) != 0; }
  // The text form: "shift+", "control+", "alt+", "super+" for each modifier present, in that
  // order, then the code: "ctrl+alt+space" gives "control+alt+Space".
  std::string to_string() const;
  bool operator==(const Shortcut&) const = default;
};

// The service's parser. Tokens are joined by "+", trimmed and compared without regard to case.
// Modifiers: ctrl/control, shift, alt/option, super/meta/cmd/command/win (and the portable
// commandorcontrol/cmdorctrl, which is control here). Exactly one key: a letter, a digit, a code
// name ("KeyV", "Digit1", "ArrowUp", "Numpad3"), F1-F24, or a common name ("enter", "space",
// "up", "esc", "pageup", "=", "[" ...). A shortcut without a key is refused.
std::expected<Shortcut, std::string> parse_shortcut(std::string_view text);
// Every code name the parser can produce ("KeyA", "Digit0", "F1", "Numpad0", "ArrowUp", ...).
std::vector<std::string> shortcut_code_names();

enum class ShortcutState { pressed, released };
using ShortcutHandler = std::function<void(const AppHandle&, const Shortcut&, ShortcutState)>;

// ---- windows -----------------------------------------------------------------------------------

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

// A window to create at start-up or at run time; the page is a path inside the pages' folder.
struct WindowConfig {
  std::string label;
  std::string title;
  std::string page;
  LogicalSize size;
  std::optional<LogicalSize> min_size;
  std::optional<LogicalPosition> position;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool shadow = true;
  bool skip_taskbar = false;
  bool always_on_top = false;
  bool focus = true;                // takes the focus when created
  bool focusable = true;            // false: never takes the keyboard focus, not even when clicked
  bool accept_first_mouse = false;  // a click on the inactive window reaches its page
  bool file_drop = false;
};

// One window with its web view. Every call can fail with the backend's error text.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;

  virtual std::expected<void, std::string> set_size(LogicalSize size) = 0;
  virtual std::expected<void, std::string> set_min_size(std::optional<LogicalSize> size) = 0;
  virtual std::expected<void, std::string> set_position(LogicalPosition position) = 0;
  virtual std::expected<LogicalPosition, std::string> position() = 0;
  virtual std::expected<LogicalSize, std::string> size() = 0;
  virtual std::expected<void, std::string> set_zoom(double factor) = 0;
  virtual std::expected<void, std::string> remove_menu() = 0;
  virtual std::expected<void, std::string> set_decorations(bool on) = 0;
  virtual std::expected<void, std::string> set_always_on_top(bool on) = 0;
  // true: the pointer and its clicks pass through to whatever lies below the window.
  virtual std::expected<void, std::string> set_ignore_cursor_events(bool ignore) = 0;
  virtual std::expected<void, std::string> set_focusable(bool focusable) = 0;
  // Physical pixels per logical pixel of the monitor the window is on.
  virtual std::expected<double, std::string> scale_factor() = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  virtual std::expected<void, std::string> minimize() = 0;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  virtual std::expected<bool, std::string> is_visible() = 0;
  virtual std::expected<void, std::string> close() = 0;
  // Sends an event to this window's page only; `payload_json` is the payload's JSON text.
  virtual std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) = 0;
};

enum class WindowEventKind { close_requested, destroyed, focused, unfocused, moved, resized };

// A window event as the window-event handler sees it. Only a close request can be prevented.
class WindowEvent {
 public:
  WindowEvent(WindowEventKind kind, std::string label) : kind_(kind), label_(std::move(label)) {}
  WindowEventKind kind() const { return kind_; }
  const std::string& label() const { return label_; }
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  std::string label_;
  bool close_prevented_ = false;
};

using WindowEventHandler = std::function<void(const AppHandle&, Window&, WindowEvent&)>;

// ---- tray and menu -----------------------------------------------------------------------------

struct MenuEntry {
  enum class Kind { item, separator };
  Kind kind = Kind::item;
  std::string id;
  std::string label;
  bool enabled = true;
  std::optional<std::string> accelerator;

  static MenuEntry item(std::string id, std::string label) {
    return MenuEntry{Kind::item, std::move(id), std::move(label), true, std::nullopt};
  }
  static MenuEntry separator() { return MenuEntry{Kind::separator, {}, {}, true, std::nullopt}; }
};

// An RGBA picture, 4 bytes a pixel, rows top to bottom.
struct RgbaImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

enum class TrayEventKind { click, double_click, enter, leave, move };
enum class MouseButton { left, right, middle };

struct TrayEvent {
  TrayEventKind kind = TrayEventKind::click;
  MouseButton button = MouseButton::left;
};

using TrayEventHandler = std::function<void(const AppHandle&, const TrayEvent&)>;
using MenuEventHandler = std::function<void(const AppHandle&, std::string_view item_id)>;

struct TrayConfig {
  std::string id;
  RgbaImage icon;
  std::string tooltip;
  std::vector<MenuEntry> menu;
  bool menu_on_left_click = false;
  TrayEventHandler on_tray_event;
  MenuEventHandler on_menu_event;
};

// ---- dialogs -----------------------------------------------------------------------------------

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
  bool operator==(const FileFilter&) const = default;
};

struct FileDialogOptions {
  std::string title;  // empty: the dialog service's own
  std::optional<FileFilter> filter;
  std::optional<std::string> file_name;         // proposed name (save dialogs)
  std::optional<std::filesystem::path> folder;  // starting folder
  bool operator==(const FileDialogOptions&) const = default;
};

enum class FileDialogKind { open, save };
std::string_view file_dialog_kind_name(FileDialogKind kind);  // "open", "save"

// What a file dialog answers: the user closed it without choosing, chose a local file-system
// path, or chose a place the system's chooser names by an address that is no local path (a
// remote or virtual location).
struct FileDialogAnswer {
  enum class Kind { cancelled, path, address };
  Kind kind = Kind::cancelled;
  std::filesystem::path path;  // Kind::path
  std::string address;         // Kind::address, e.g. "sftp://host/words.txt"

  static FileDialogAnswer cancelled() { return {}; }
  static FileDialogAnswer local(std::filesystem::path chosen) { return {Kind::path, std::move(chosen), {}}; }
  static FileDialogAnswer other(std::string chosen) { return {Kind::address, {}, std::move(chosen)}; }
  bool operator==(const FileDialogAnswer&) const = default;
};

enum class MessageKind { info, warning, error };

// ---- operating-system information ----------------------------------------------------------------

struct OsInfo {
  std::string family;   // "windows", "linux", ...
  std::string version;  // "major.minor.build" as the system reports it, or "" when unknown
  std::string arch;     // "x86_64", "aarch64", ...
};

// ---- updater -----------------------------------------------------------------------------------

struct UpdateInfo {
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
};

// Checks the update endpoint of the shell configuration and installs packages that verify against
// the configured public key. Blocking calls: callers run them off the run time's workers.
class Updater {
 public:
  virtual ~Updater() = default;
  // An update newer than the running version, or none.
  virtual std::expected<std::optional<UpdateInfo>, std::string> check() = 0;
  // Downloads, verifies and installs; `progress` gets (bytes so far, total when known).
  virtual std::expected<void, std::string> download_and_install(
      const UpdateInfo& update,
      const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& progress) = 0;
};

// ---- crash-report forwarding ---------------------------------------------------------------------

// Where the pages' crash-report script sends its reports: the program's crash-report client.
class CrashReportSink {
 public:
  virtual ~CrashReportSink() = default;
  // One envelope as the page's script made it (the wire text of the crash-report service).
  virtual void forward_envelope(std::string envelope) = 0;
  // One breadcrumb, a JSON object.
  virtual void add_breadcrumb(const json::OrderedJson& breadcrumb) = 0;
};

// ---- commands from the pages ---------------------------------------------------------------------

// A command's arguments: normally a JSON object keyed by camelCase names; or raw bytes.
using InvokePayload = std::variant<json::OrderedJson, std::vector<std::uint8_t>>;
using InvokeResult = std::expected<json::OrderedJson, std::string>;

// Delivers the answer of one command call, exactly once (later calls are ignored).
class InvokeResponder {
 public:
  InvokeResponder() = default;
  explicit InvokeResponder(std::function<void(InvokeResult)> deliver);
  void respond(InvokeResult result);
  bool responded() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct InvokeCall {
  std::string command;
  InvokePayload payload;
  std::string window_label;  // the calling page's window
  AppHandle app;
  InvokeResponder responder;
};

// Answers whether it handled the call (took the responder). When it did not, the shell fails the
// call with its command-not-found error.
using InvokeHandler = std::function<bool(InvokeCall&)>;

// The shell's own error texts for command calls. Each names the command; the invalid-argument
// error also names the argument's key and carries the reader's reason.
std::string command_not_found_error(std::string_view command);
// A command that needs its calling page's window, called from a page that is not shown in one.
std::string window_not_found_error(std::string_view label);
std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view reason);

// ---- configuration -------------------------------------------------------------------------------

enum class LogLevel { debug, info, warn, error };

// The generated context: configuration fixed at build time that the shell carries.
struct ShellContext {
  std::string product_name;
  std::string version;
  std::string description;
  std::string identifier;
  std::vector<WindowConfig> windows;  // created when the app is built
  std::string pages_folder;
  std::string content_security_policy;
  std::vector<std::string> deep_link_schemes;
  std::vector<std::string> updater_endpoints;
  std::string updater_pubkey;
};

// Services of the shell, in the order the builder adds them.
enum class Service {
  crash_reports,
  single_instance,
  updater,
  deep_link,
  opener,
  dialog,
  os_info,
  autostart,
  log,
};
std::string_view service_name(Service service);

// Answers a second start once with a text that start waits for (a forwarded command's outcome);
// a start left unanswered is closed when the last copy of its answer goes.
using SecondStartAnswer = std::function<void(std::string_view)>;
using SecondInstanceHandler = std::function<void(const AppHandle&, std::vector<std::string> args,
                                                 std::filesystem::path cwd, SecondStartAnswer answer)>;
using SetupHandler = std::function<std::expected<void, std::string>(const AppHandle&)>;

struct ShellConfig {
  std::vector<Service> services;
  std::shared_ptr<CrashReportSink> crash_reports;
  SecondInstanceHandler on_second_instance;
  std::vector<std::string> autostart_args;
  LogLevel log_level = LogLevel::info;
  std::map<std::type_index, std::shared_ptr<void>> managed;
  InvokeHandler invoke_handler;
  WindowEventHandler window_event_handler;
  SetupHandler setup;
  std::shared_ptr<runtime::Runtime> runtime;  // the shell's asynchronous run time
};

// Collects the shell's configuration in the order the program gives it.
class ShellBuilder {
 public:
  ShellBuilder& crash_reports(std::shared_ptr<CrashReportSink> sink);
  ShellBuilder& single_instance(SecondInstanceHandler handler);
  ShellBuilder& updater();
  ShellBuilder& deep_link();
  ShellBuilder& opener();
  ShellBuilder& dialog();
  ShellBuilder& os_info();
  ShellBuilder& autostart(std::vector<std::string> launch_args);
  // The logger: standard output and "Quillo Voice.log" in the log folder, at `level`.
  ShellBuilder& logger(LogLevel level);
  template <class T>
  ShellBuilder& manage(std::shared_ptr<T> state) {
    config_.managed[std::type_index(typeid(T))] = std::static_pointer_cast<void>(std::move(state));
    return *this;
  }
  ShellBuilder& invoke_handler(InvokeHandler handler);
  ShellBuilder& on_window_event(WindowEventHandler handler);
  ShellBuilder& setup(SetupHandler handler);
  ShellBuilder& runtime(std::shared_ptr<runtime::Runtime> rt);

  const ShellConfig& config() const { return config_; }
  ShellConfig take() { return std::move(config_); }

 private:
  ShellConfig config_;
};

// ---- the shell -----------------------------------------------------------------------------------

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
  // handlers for the URLs the system hands over while the program runs, called with the URLs of
  // one hand-over together, in their order, on the thread that received them.
  virtual std::expected<void, std::string> register_url_scheme(std::string_view scheme) = 0;
  virtual std::expected<std::vector<std::string>, std::string> startup_urls() = 0;
  using DeepLinkHandler = std::function<void(const std::vector<std::string>& urls)>;
  virtual void on_deep_link(DeepLinkHandler handler) = 0;

  // Opener.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  virtual std::expected<void, std::string> reveal_item_in_dir(const std::filesystem::path& path) = 0;

  virtual OsInfo os_info() = 0;
  virtual Updater& updater() = 0;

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
