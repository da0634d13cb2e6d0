/*
 * Simulates the shell in memory: windows, tray, shortcuts and dialogs are plain records, and
 * operations can be told to fail by name. Most calls first add a line to calls_, then look for a
 * set failure and only then change state, so a failed call is recorded but changes nothing.
 * Handlers and listeners are copied out under the shell's lock and called after it is released, so
 * they may call back into the shell. Windows and the updater have locks of their own, never held
 * while the shell's is taken. With system_desktop on, a few services act on the real desktop.
 */
#include "platform/sim/headless_shell.hpp"

#include "platform/posix/single_instance.hpp"
#include "platform/posix/url_scheme.hpp"
#include "platform/processes.hpp"

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include <sys/utsname.h>

#include <fmt/core.h>

#include "log/log.hpp"
#include "platform/paths.hpp"
#include "runtime/runtime.hpp"

namespace quillo::platform::sim {
namespace {

// Gives the size as it appears in the records: 640.5 by 480.5 becomes "640.5x480.5".
std::string size_text(LogicalSize s) { return fmt::format("{}x{}", s.width, s.height); }
std::string flag_text(bool on) { return on ? "true" : "false"; }

}  // namespace

// ---- window -------------------------------------------------------------------------------------

SimWindow::SimWindow(HeadlessShell& shell, const WindowConfig& config) : shell_(shell), label_(config.label) {
  // Only part of the configuration has a counterpart in the state; without a configured position
  // the state's default stays.
  state_.size = config.size;
  state_.min_size = config.min_size;
  if (config.position) state_.position = *config.position;
  state_.decorations = config.decorations;
  state_.visible = config.visible;
  state_.always_on_top = config.always_on_top;
}

std::string SimWindow::label() const { return label_; }

// Common first half of the calls that change a window. It must run before the caller locks the
// window's mutex_, since it takes the shell's lock twice, and the caller must return its error
// before touching state_.
std::expected<void, std::string> SimWindow::step(std::string_view operation, const std::string& detail) {
  // An empty detail is left out together with its space: "window main show", but "window main
  // set_zoom 1.5".
  shell_.record(detail.empty() ? fmt::format("window {} {}", label_, operation)
                               : fmt::format("window {} {} {}", label_, operation, detail));
  // The failure key carries no label, so a failure set for "window.show" hits every window.
  if (auto message = shell_.failure(fmt::format("window.{}", operation))) return std::unexpected(*message);
  return {};
}

std::expected<void, std::string> SimWindow::set_size(LogicalSize size) {
  if (auto r = step("set_size", size_text(size)); !r) return r;
  std::lock_guard lock(mutex_);
  state_.size = size;
  return {};
}

std::expected<void, std::string> SimWindow::set_min_size(std::optional<LogicalSize> size) {
  if (auto r = step("set_min_size", size ? size_text(*size) : "none"); !r) return r;
  std::lock_guard lock(mutex_);
  // The current size is not adjusted, even when it is smaller than the new minimum.
  state_.min_size = size;
  return {};
}

std::expected<void, std::string> SimWindow::set_position(LogicalPosition position) {
  if (auto r = step("set_position", fmt::format("{},{}", position.x, position.y)); !r) return r;
  std::lock_guard lock(mutex_);
  state_.position = position;
  return {};
}

std::expected<LogicalPosition, std::string> SimWindow::position() {
  // Reads can be made to fail like changes, but they leave no line in calls(); is_visible() and
  // size() do the same.
  if (auto message = shell_.failure("window.position")) return std::unexpected(*message);
  std::lock_guard lock(mutex_);
  return state_.position;
}

std::expected<LogicalSize, std::string> SimWindow::size() {
  if (auto message = shell_.failure("window.size")) return std::unexpected(*message);
  std::lock_guard lock(mutex_);
  return state_.size;
}

std::expected<void, std::string> SimWindow::set_zoom(double factor) {
  if (auto r = step("set_zoom", fmt::format("{}", factor)); !r) return r;
  std::lock_guard lock(mutex_);
  state_.zoom = factor;
  return {};
}

std::expected<void, std::string> SimWindow::remove_menu() {
  if (auto r = step("remove_menu", ""); !r) return r;
  std::lock_guard lock(mutex_);
  state_.has_menu = false;
  return {};
}

std::expected<void, std::string> SimWindow::set_decorations(bool on) {
  if (auto r = step("set_decorations", flag_text(on)); !r) return r;
  std::lock_guard lock(mutex_);
  state_.decorations = on;
  return {};
}

std::expected<void, std::string> SimWindow::set_always_on_top(bool on) {
  if (auto r = step("set_always_on_top", flag_text(on)); !r) return r;
  std::lock_guard lock(mutex_);
  state_.always_on_top = on;
  return {};
}

std::expected<void, std::string> SimWindow::set_ignore_cursor_events(bool ignore) {
  if (auto r = step("set_ignore_cursor_events", flag_text(ignore)); !r) return r;
  std::lock_guard lock(mutex_);
  state_.ignore_cursor_events = ignore;
  return {};
}

std::expected<void, std::string> SimWindow::show() {
  if (auto r = step("show", ""); !r) return r;
  std::lock_guard lock(mutex_);
  state_.visible = true;
  return {};
}

std::expected<void, std::string> SimWindow::hide() {
  if (auto r = step("hide", ""); !r) return r;
  std::lock_guard lock(mutex_);
  state_.visible = false;
  // A hidden window cannot hold the focus. show() does not give it back; that takes a set_focus()
  // call.
  state_.focused = false;
  return {};
}

std::expected<void, std::string> SimWindow::unminimize() {
  if (auto r = step("unminimize", ""); !r) return r;
  std::lock_guard lock(mutex_);
  state_.minimized = false;
  return {};
}

std::expected<void, std::string> SimWindow::set_focus() {
  if (auto r = step("set_focus", ""); !r) return r;
  std::lock_guard lock(mutex_);
  state_.focused = true;
  return {};
}

std::expected<bool, std::string> SimWindow::is_visible() {
  if (auto message = shell_.failure("window.is_visible")) return std::unexpected(*message);
  std::lock_guard lock(mutex_);
  // Minimizing does not count here: a minimized window that was never hidden still reports true.
  return state_.visible;
}

std::expected<void, std::string> SimWindow::close() {
  if (auto r = step("close", ""); !r) return r;
  // Goes straight to destruction without a close_requested event, so the window-event handler
  // cannot prevent it as it can in request_close().
  shell_.window_closed(label_);
  return {};
}

std::expected<void, std::string> SimWindow::emit(std::string_view event, std::string_view payload_json) {
  // Going through the shell checks that the label is still known, so a window that was closed but
  // is still held by a caller gets an error here.
  return shell_.emit_to(label_, event, payload_json);
}

SimWindow::State SimWindow::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Sets the flag without a record or a failure check, unlike unminimize(), which is the program's
// own call.
void SimWindow::set_minimized(bool minimized) {
  std::lock_guard lock(mutex_);
  state_.minimized = minimized;
}

// ---- updater ------------------------------------------------------------------------------------

std::expected<std::optional<UpdateInfo>, std::string> SimUpdater::check() {
  shell_.record("updater check");
  if (auto message = shell_.failure("updater.check")) return std::unexpected(*message);
  std::lock_guard lock(mutex_);
  // Hands out a copy, so a later set_available() does not alter an answer already given; with
  // nothing set the answer is no update.
  return available_;
}

std::expected<void, std::string> SimUpdater::download_and_install(
    const UpdateInfo& update,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& progress) {
  shell_.record(fmt::format("updater install {}", update.version));
  if (auto message = shell_.failure("updater.install")) return std::unexpected(*message);
  // Reports one byte of one, a finished download, in a single call on the caller's thread. Nothing
  // is fetched or installed, and an empty progress function is allowed.
  if (progress) progress(1, 1);
  return {};
}

void SimUpdater::set_available(std::optional<UpdateInfo> update) {
  std::lock_guard lock(mutex_);
  available_ = std::move(update);
}

// ---- shell --------------------------------------------------------------------------------------

HeadlessShell::HeadlessShell(ShellConfig config, ShellContext context, HeadlessOptions options)
    : config_(std::move(config)),
      context_(std::move(context)),
      options_(std::move(options)),
      updater_(*this) {
  // Failures given in the options are in place before build() runs its checks. fail() needs an
  // existing shell, so this is the way to make a service or a declared window fail during the
  // build.
  for (auto& [operation, message] : options_.failures) failures_[operation] = message;
  // Ensures that config_.runtime is set from here on; the destructor compares it with the current
  // thread's run time.
  if (!config_.runtime) config_.runtime = std::make_shared<runtime::Runtime>();
}

HeadlessShell::~HeadlessShell() {
  // The last app handle can go with a task's frame, on one of the run time's own workers, which
  // cannot join themselves: the run time is then released from a thread of its own.
  if (config_.runtime && runtime::Runtime::current() == config_.runtime.get()) {
    // The move empties config_.runtime, so the member's own destruction has nothing left to
    // release on this worker. The thread is detached because waiting for it here would make the
    // worker wait for its own end.
    std::thread([rt = std::move(config_.runtime)]() mutable { rt.reset(); }).detach();
  }
}

std::expected<std::shared_ptr<HeadlessShell>, std::string> HeadlessShell::build(ShellConfig config,
                                                                                ShellContext context,
                                                                                HeadlessOptions options) {
  // The shell must be owned by a shared_ptr before any service starts: claim_single_instance()
  // calls shared_from_this(), which would throw inside the constructor.
  auto shell = std::make_shared<HeadlessShell>(std::move(config), std::move(context), std::move(options));
  if (auto message = shell->failure("build")) return std::unexpected(*message);
  // Services start in the configured order, and the first failure ends the build. single_instance
  // has to be listed before log if a second start is to end without opening the log file.
  for (Service service : shell->config_.services) {
    shell->record(fmt::format("service {}", service_name(service)));
    if (auto message = shell->failure(fmt::format("service.{}", service_name(service)))) {
      return std::unexpected(*message);
    }
    if (service == Service::single_instance && shell->options_.system_desktop) shell->claim_single_instance();
    if (service == Service::log && shell->options_.open_log_file) {
      if (auto folder = log_dir()) {
        // A log file that cannot be opened does not stop the build; the reason goes to stderr, as
        // there is no log file to take it.
        if (auto error = log::open_log_file(*folder)) std::fprintf(stderr, "%s\n", error->c_str());
      } else {
        std::fprintf(stderr, "%s\n", folder.error().c_str());
      }
    }
  }
  if (shell->options_.create_declared_windows) {
    for (const WindowConfig& window : shell->context_.windows) {
      // One declared window that fails, for instance by repeating a label, fails the whole build.
      if (auto created = shell->create_window(window); !created) return std::unexpected(created.error());
    }
  }
  return shell;
}

void HeadlessShell::record(std::string line) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(line));
}

// Returns a copy of the message, so fail() may change the entry meanwhile. It takes the lock
// itself and has to be called before a caller takes it.
std::optional<std::string> HeadlessShell::failure(std::string_view operation) const {
  std::lock_guard lock(mutex_);
  auto found = failures_.find(operation);
  if (found == failures_.end()) return std::nullopt;
  return found->second;
}

void HeadlessShell::fail(std::string operation, std::string message) {
  std::lock_guard lock(mutex_);
  // An empty message removes the failure, so an operation cannot be made to fail with an empty
  // text.
  if (message.empty()) {
    failures_.erase(operation);
  } else {
    failures_[std::move(operation)] = std::move(message);
  }
}

std::vector<std::string> HeadlessShell::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<EmittedEvent> HeadlessShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Forgets only what was recorded; set failures, windows, listeners and the tray stay.
void HeadlessShell::clear_records() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  events_.clear();
}

std::shared_ptr<void> HeadlessShell::managed_state(std::type_index type) {
  // Looks up the exact type an object was stored under, so asking by a base class finds nothing.
  // No lock is taken: config_.managed must stay unchanged once the shell is in use.
  auto found = config_.managed.find(type);
  if (found == config_.managed.end()) return nullptr;
  return found->second;
}

std::shared_ptr<Window> HeadlessShell::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return nullptr;
  return found->second;
}

std::vector<std::string> HeadlessShell::window_labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

std::expected<std::shared_ptr<Window>, std::string> HeadlessShell::create_window(const WindowConfig& config) {
  record(fmt::format("create_window {} {}", config.label, config.page));
  if (auto message = failure("create_window")) return std::unexpected(*message);
  // The lock is held from the label check to the insertion, so two threads cannot both create the
  // same label. The SimWindow constructor therefore must not call record() or failure(), which
  // take this lock.
  std::lock_guard lock(mutex_);
  if (windows_.contains(config.label)) {
    return std::unexpected(fmt::format("a window with the label `{}` already exists", config.label));
  }
  auto window = std::make_shared<SimWindow>(*this, config);
  windows_.emplace(config.label, window);
  return window;
}

void HeadlessShell::window_closed(const std::string& label) {
  std::shared_ptr<SimWindow> closed;
  {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    // A label already gone ends here, so closing a window twice yields one destroyed event.
    if (found == windows_.end()) return;
    // Keeps the window alive after the erase. When the call comes from SimWindow::close(), `label`
    // refers to that window's own label_, which is still read below, and the handler also needs
    // the window.
    closed = found->second;
    windows_.erase(found);
    calls_.push_back(fmt::format("window {} destroyed", label));
  }
  // The window has left the map by now: a handler that asks for this label gets null, and it may
  // create a new window under the same label.
  if (config_.window_event_handler) {
    WindowEvent event(WindowEventKind::destroyed, label);
    config_.window_event_handler(handle(), *closed, event);
  }
}

void HeadlessShell::request_close(std::string_view label) {
  // The cast holds because create_window() puts only SimWindow objects in the map. The shared
  // pointer keeps the window alive even if the handler closes it.
  auto target = std::static_pointer_cast<SimWindow>(window(label));
  if (!target) return;
  record(fmt::format("window {} close_requested", label));
  WindowEvent event(WindowEventKind::close_requested, std::string(label));
  if (config_.window_event_handler) config_.window_event_handler(handle(), *target, event);
  // Without a handler nobody can prevent the close, so the window goes. If the handler has closed
  // it already, window_closed() finds no such label and does nothing.
  if (!event.close_prevented()) window_closed(std::string(label));
}

std::expected<void, std::string> HeadlessShell::emit(std::string_view event, std::string_view payload_json) {
  if (auto message = failure("emit")) return std::unexpected(*message);
  {
    std::lock_guard lock(mutex_);
    // An empty label marks an event sent to all windows; emit_to() stores the label of its one
    // target.
    events_.push_back(EmittedEvent{"", std::string(event), std::string(payload_json)});
  }
  // Called after the lock is released, since it takes the lock itself and its listeners may emit
  // again.
  notify_listeners(event, payload_json);
  return {};
}

std::expected<void, std::string> HeadlessShell::emit_to(std::string_view label, std::string_view event,
                                                        std::string_view payload_json) {
  // Shares the "emit" failure with emit(), so both fail together. Unlike emit(), it does not call
  // the listeners: they hear only events sent to all windows.
  if (auto message = failure("emit")) return std::unexpected(*message);
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return std::unexpected(fmt::format("no window with the label `{}`", label));
  events_.push_back(EmittedEvent{std::string(label), std::string(event), std::string(payload_json)});
  return {};
}

void HeadlessShell::listen(std::string event, Listener listener) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("listen {}", event));
  listeners_[std::move(event)].push_back(std::move(listener));
}

void HeadlessShell::notify_listeners(std::string_view event, std::string_view payload_json) {
  std::vector<Listener> targets;
  {
    std::lock_guard lock(mutex_);
    auto found = listeners_.find(event);
    if (found == listeners_.end()) return;
    // The copy lets a listener call listen() without disturbing the loop; one added that way first
    // hears the next event.
    targets = found->second;
  }
  for (const Listener& listener : targets) listener(payload_json);
}

std::expected<void, std::string> HeadlessShell::build_tray(TrayConfig config) {
  record(fmt::format("tray build {}", config.id));
  if (auto message = failure("tray")) return std::unexpected(*message);
  std::lock_guard lock(mutex_);
  // There is one tray at a time: a second build replaces the first, handlers included, whatever
  // its id.
  tray_ = std::move(config);
  return {};
}

std::expected<void, std::string> HeadlessShell::set_tray_icon(std::string_view id, RgbaImage image) {
  std::lock_guard lock(mutex_);
  // A wrong id and a missing tray give the same error. An icon change is not recorded in calls();
  // it shows only in tray().
  if (!tray_ || tray_->id != id) return std::unexpected(fmt::format("no tray icon with the id `{}`", id));
  tray_->icon = std::move(image);
  return {};
}

std::expected<void, std::string> HeadlessShell::set_tray_tooltip(std::string_view id,
                                                                 std::string_view tooltip) {
  std::lock_guard lock(mutex_);
  if (!tray_ || tray_->id != id) return std::unexpected(fmt::format("no tray icon with the id `{}`", id));
  // Recorded only once the id has matched, so unlike most calls a refused one leaves no line.
  calls_.push_back(fmt::format("tray tooltip {}", tooltip));
  tray_->tooltip = std::string(tooltip);
  return {};
}

std::optional<TrayConfig> HeadlessShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

void HeadlessShell::tray_event(const TrayEvent& event) {
  TrayEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (tray_) handler = tray_->on_tray_event;
  }
  if (handler) handler(handle(), event);
}

void HeadlessShell::click_menu_item(std::string_view id) {
  MenuEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (tray_) handler = tray_->on_menu_event;
  }
  // The id is passed on as given, without looking it up in the menu or checking that the entry is
  // enabled.
  if (handler) handler(handle(), id);
}

std::optional<std::filesystem::path> HeadlessShell::open_file_dialog(const FileDialogOptions& options) {
  record(fmt::format("dialog open {}", options.title));
  std::lock_guard lock(mutex_);
  // The answer stays set and serves every later open and save dialog until set_dialog_answer()
  // changes it; an empty answer stands for a cancelled dialog.
  return dialog_answer_;
}

std::optional<std::filesystem::path> HeadlessShell::save_file_dialog(const FileDialogOptions& options) {
  record(fmt::format("dialog save {}", options.title));
  std::lock_guard lock(mutex_);
  return dialog_answer_;
}

void HeadlessShell::message_dialog(std::string_view title, std::string_view message, MessageKind) {
  record(fmt::format("dialog message {}: {}", title, message));
}

void HeadlessShell::set_dialog_answer(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  dialog_answer_ = std::move(path);
}

std::expected<void, std::string> HeadlessShell::init_global_shortcuts(ShortcutHandler handler) {
  record("global_shortcut init");
  if (auto message = failure("global_shortcut")) return std::unexpected(*message);
  std::lock_guard lock(mutex_);
  shortcut_handler_ = std::move(handler);
  return {};
}

std::expected<void, std::string> HeadlessShell::register_shortcut(const Shortcut& shortcut) {
  record(fmt::format("global_shortcut register {}", shortcut.to_string()));
  if (auto message = failure("global_shortcut.register")) return std::unexpected(*message);
  std::lock_guard lock(mutex_);
  // init_global_shortcuts() must have succeeded first; without a stored handler no shortcut can be
  // registered.
  if (!shortcut_handler_) return std::unexpected(std::string("the global-shortcut service is not running"));
  for (const Shortcut& s : shortcuts_) {
    if (s == shortcut) return std::unexpected(fmt::format("{} is already registered", shortcut.to_string()));
  }
  shortcuts_.push_back(shortcut);
  return {};
}

std::expected<void, std::string> HeadlessShell::unregister_shortcut(const Shortcut& shortcut) {
  record(fmt::format("global_shortcut unregister {}", shortcut.to_string()));
  std::lock_guard lock(mutex_);
  // Removing a shortcut that was never registered is no error.
  std::erase(shortcuts_, shortcut);
  return {};
}

bool HeadlessShell::is_shortcut_registered(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  for (const Shortcut& s : shortcuts_) {
    if (s == shortcut) return true;
  }
  return false;
}

// Plays a press or release. It does not ask whether the shortcut is registered, so the handler
// hears of any shortcut passed in.
void HeadlessShell::shortcut_event(const Shortcut& shortcut, ShortcutState state) {
  std::optional<ShortcutHandler> handler;
  {
    std::lock_guard lock(mutex_);
    handler = shortcut_handler_;
  }
  // Two checks: the optional is empty before init, and the function inside it may itself be empty,
  // which would throw when called.
  if (handler && *handler) (*handler)(handle(), shortcut, state);
}

void HeadlessShell::claim_single_instance() {
  auto folder = posix::single_instance_dir();
  if (!folder) {
    std::fprintf(stderr, "single instance: %s\n", folder.error().c_str());
    // Without a folder, or after a failed claim below, the program goes on as an unguarded
    // instance instead of refusing to start.
    return;
  }
  // The shell owns the listener, and the listener owns this callback: a strong pointer would form
  // a ring that keeps both alive. The queued work holds a weak pointer for the same reason, as the
  // queue belongs to the shell.
  std::weak_ptr<Shell> weak = shared_from_this();
  auto claimed = posix::SingleInstance::claim(*folder, [weak](posix::SecondStart start) {
    auto shell = weak.lock();
    if (!shell) return;
    // Handed to the main thread, where the handler runs.
    shell->run_on_main_thread([weak, start = std::move(start)]() mutable {
      if (auto app = std::static_pointer_cast<HeadlessShell>(weak.lock())) {
        app->second_instance(std::move(start.args), std::move(start.cwd));
      }
    });
  });
  if (!claimed) {
    std::fprintf(stderr, "single instance: %s\n", claimed.error().c_str());
    return;
  }
  // A successful claim has two outcomes: an object means this process now holds the lock, an empty
  // one means another process does.
  if (*claimed) {
    single_instance_ = std::shared_ptr<posix::SingleInstance>(std::move(*claimed));
    return;
  }
  // Another instance runs: hand it this start and end before the log file opens.
  std::error_code ec;
  // With an error code, current_path() gives an empty path instead of throwing, so a deleted
  // working folder does not stop the hand-over.
  posix::SecondStart start{posix::own_arguments(), std::filesystem::current_path(ec)};
  const auto forwarded = posix::forward_to_running_instance(*folder, start);
  if (!forwarded) std::fprintf(stderr, "single instance: %s\n", forwarded.error().c_str());
  std::fflush(stdout);
  // Ends at once without destructors or exit handlers. It does not flush streams either, hence the
  // fflush before it. The status is 0 when the running instance took the start, otherwise 1.
  std::_Exit(forwarded ? 0 : 1);
}

std::expected<void, std::string> HeadlessShell::register_url_scheme(std::string_view scheme) {
  record(fmt::format("deep_link register {}", scheme));
  if (auto message = failure("deep_link.register")) return std::unexpected(*message);
  if (options_.system_desktop) {
    std::error_code ec;
    // The link names the running file itself, so the registration does not depend on the working
    // folder or on how the program was called.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(fmt::format("cannot find the program: {}", ec.message()));
    return posix::register_url_scheme_handler(scheme, program, context_.product_name, context_.identifier);
  }
  return {};
}

std::expected<std::vector<std::string>, std::string> HeadlessShell::startup_urls() {
  if (auto message = failure("deep_link.startup_urls")) return std::unexpected(*message);
  if (options_.system_desktop) {
    // The links of the program's own arguments, for each scheme the context declares.
    std::vector<std::string> urls;
    const auto args = posix::own_arguments();
    // Starts at 1 to pass over the program's own name.
    for (std::size_t i = 1; i < args.size(); ++i) {
      for (const std::string& scheme : context_.deep_link_schemes) {
        if (args[i].starts_with(scheme + "://")) urls.push_back(args[i]);
      }
    }
    return urls;
  }
  std::lock_guard lock(mutex_);
  return startup_urls_;
}

void HeadlessShell::set_startup_urls(std::vector<std::string> urls) {
  std::lock_guard lock(mutex_);
  startup_urls_ = std::move(urls);
}

void HeadlessShell::deliver_urls(const std::vector<std::string>& urls) {
  notify_listeners("deep-link://new-url", json::dump_compact(json::OrderedJson(urls)));
}

void HeadlessShell::second_instance(std::vector<std::string> args, std::filesystem::path cwd) {
  if (config_.on_second_instance) config_.on_second_instance(handle(), std::move(args), std::move(cwd));
}

std::expected<void, std::string> HeadlessShell::open_url(std::string_view url) {
  record(fmt::format("open_url {}", url));
  if (auto message = failure("open_url")) return std::unexpected(*message);
  if (options_.system_desktop) {
    // The address is one argument of xdg-open: no shell reads it.
    ProcessRequest request;
    request.program = "xdg-open";
    request.args = {std::string(url)};
    // The result tells whether the program could be started, not whether the address was opened.
    return processes()->spawn_detached(request);
  }
  return {};
}

std::expected<void, std::string> HeadlessShell::reveal_item_in_dir(const std::filesystem::path& path) {
  record(fmt::format("reveal {}", path.string()));
  if (auto message = failure("reveal")) return std::unexpected(*message);
  return {};
}

OsInfo HeadlessShell::os_info() { return uname_os_info(); }

InvokeResult HeadlessShell::invoke(std::string command, InvokePayload payload, std::string label) {
  // Shared with the responder because a command may answer after this function has given up
  // waiting; the late answer then still finds a live promise. It can be set only once: a second
  // set_value would throw.
  auto promise = std::make_shared<std::promise<InvokeResult>>();
  auto answer = promise->get_future();
  InvokeCall call{command, std::move(payload), std::move(label), handle(),
                  InvokeResponder([promise](InvokeResult result) { promise->set_value(std::move(result)); })};
  const bool handled = config_.invoke_handler && config_.invoke_handler(call);
  // A handler that returns false must leave the responder unanswered, since the error is sent
  // through it here.
  if (!handled) call.responder.respond(std::unexpected(command_not_found_error(command)));
  // A command that never answers would hang the test; a minute is far beyond any command's work.
  if (answer.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    return std::unexpected(fmt::format("command {} gave no answer", command));
  }
  return answer.get();
}

int HeadlessShell::run() {
  record("run");
  if (config_.setup) {
    if (auto done = config_.setup(handle()); !done) {
      log::error(log::target::lib, "Setup step failed: {}", done.error());
      // Ends before the loop starts, so work already queued is not run and no exit line is
      // recorded.
      return 1;
    }
  }
  std::unique_lock lock(mutex_);
  while (true) {
    // The condition is checked before sleeping, so work queued or an exit asked for during setup
    // is not missed.
    wake_.wait(lock, [&] { return exit_code_.has_value() || !main_queue_.empty(); });
    // Work comes before the exit code: with exit(3) asked for and two items queued, both run, then
    // "exit 3" is recorded and 3 returned. Work that keeps queueing more delays the end.
    if (!main_queue_.empty()) {
      auto work = std::move(main_queue_.front());
      main_queue_.pop_front();
      // Released while the work runs, because it may queue more work, ask for the exit or call
      // other shell functions that take the lock.
      lock.unlock();
      work();
      lock.lock();
      continue;
    }
    calls_.push_back(fmt::format("exit {}", *exit_code_));
    return *exit_code_;
  }
}

void HeadlessShell::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    // The first code wins: exit(2) followed by exit(0) makes run() return 2.
    if (!exit_code_) exit_code_ = code;
  }
  wake_.notify_all();
}

bool HeadlessShell::exit_requested() const {
  std::lock_guard lock(mutex_);
  return exit_code_.has_value();
}

void HeadlessShell::run_on_main_thread(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    main_queue_.push_back(std::move(work));
  }
  wake_.notify_all();
}

// Runs the queue on the calling thread without run()'s waiting loop and returns the number of
// items run. Items queued by the work itself are run and counted too, and a requested exit does
// not stop it.
std::size_t HeadlessShell::run_main_thread_work() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (main_queue_.empty()) return ran;
      work = std::move(main_queue_.front());
      main_queue_.pop_front();
    }
    work();
    ++ran;
  }
}

// ---- operating-system information ----------------------------------------------------------------

OsInfo uname_os_info() {
  OsInfo info{"linux", "", ""};
  struct utsname name {};
  // On failure the version and architecture stay empty; the family is fixed.
  if (::uname(&name) != 0) return info;
  info.arch = name.machine;
  // "6.1.0-18-amd64" -> "6.1.0": the leading run of digits and dots, without a trailing dot.
  std::string_view release = name.release;
  std::size_t end = 0;
  while (end < release.size() && ((release[end] >= '0' && release[end] <= '9') || release[end] == '.')) ++end;
  // Examples: "6.1-rc3" gives "6.1", "6.1.-x" gives "6.1" once the trailing dot is dropped, and a
  // release that begins with a letter gives an empty version.
  std::string version(release.substr(0, end));
  while (!version.empty() && version.back() == '.') version.pop_back();
  info.version = version;
  return info;
}

}  // namespace quillo::platform::sim
