/*
 * Keeps a shell's windows, tray, shortcuts and deep-link handlers in memory and does the desktop
 * work that needs no window system, such as the single-instance claim, opening links and
 * restarting. start() adds the services in order and then creates the declared windows; the shell
 * must already be owned by a shared_ptr. Each WindowCore guards its state with its own mutex and
 * goes back to the shell to close or to emit. The shell's mutex_ guards its maps and lists and is
 * released before window-event and deep-link handlers run. options_.system_desktop decides whether
 * instance, link and URL-scheme work reaches the system.
 */
#include "platform/shell_core.hpp"

#include <cstdio>
#include <thread>

#include <fmt/core.h>

#include "json/json.hpp"
#include "log/log.hpp"
#include "platform/headless/os_info.hpp"
#include "platform/paths.hpp"
#include "platform/posix/restart.hpp"
#include "platform/posix/single_instance.hpp"
#include "platform/posix/url_scheme.hpp"
#include "platform/processes.hpp"
#include "platform/program_end.hpp"
#include "platform/shell_commands.hpp"
#include "runtime/runtime.hpp"

namespace quillo::platform {

// ---- window -------------------------------------------------------------------------------------
namespace {

// A change or read of a window's state under its lock.
template <class F>
std::expected<void, std::string> change(std::mutex& mutex, WindowCore::State& state, F&& f) {
  // The function runs with the window's lock held, so it must not call another locking method of
  // the same window: std::mutex is not recursive. The answer is always success.
  std::lock_guard lock(mutex);
  std::forward<F>(f)(state);
  return {};
}

// The plain auto return type makes the result a copy, taken before the lock is released, so no
// reference into the state gets out.
template <class F>
auto read(std::mutex& mutex, const WindowCore::State& state, F&& f) {
  std::lock_guard lock(mutex);
  return std::forward<F>(f)(state);
}

}  // namespace

// The window keeps a reference to its shell, not ownership, so close() and emit() may be called
// only while the shell lives. No lock is needed here, as no other thread can know the window yet.
WindowCore::WindowCore(ShellCore& shell, const WindowConfig& config) : shell_(shell), label_(config.label) {
  state_.size = config.size;
  state_.min_size = config.min_size;
  // Without a configured position the state keeps its initial one.
  if (config.position) state_.position = *config.position;
  state_.decorations = config.decorations;
  state_.visible = config.visible;
  state_.always_on_top = config.always_on_top;
  state_.focusable = config.focusable;
}

std::string WindowCore::label() const { return label_; }

// Like the setters below, this records the value in state_ for later reads and reports success.
std::expected<void, std::string> WindowCore::set_size(LogicalSize size) {
  return change(mutex_, state_, [&](State& s) { s.size = size; });
}

std::expected<void, std::string> WindowCore::set_min_size(std::optional<LogicalSize> size) {
  return change(mutex_, state_, [&](State& s) { s.min_size = size; });
}

std::expected<void, std::string> WindowCore::set_position(LogicalPosition position) {
  return change(mutex_, state_, [&](State& s) { s.position = position; });
}

std::expected<LogicalPosition, std::string> WindowCore::position() {
  return read(mutex_, state_, [](const State& s) { return s.position; });
}

std::expected<LogicalSize, std::string> WindowCore::size() {
  return read(mutex_, state_, [](const State& s) { return s.size; });
}

std::expected<void, std::string> WindowCore::set_zoom(double factor) {
  return change(mutex_, state_, [&](State& s) { s.zoom = factor; });
}

std::expected<void, std::string> WindowCore::remove_menu() {
  return change(mutex_, state_, [&](State& s) { s.has_menu = false; });
}

std::expected<void, std::string> WindowCore::set_decorations(bool on) {
  return change(mutex_, state_, [&](State& s) { s.decorations = on; });
}

std::expected<void, std::string> WindowCore::set_always_on_top(bool on) {
  return change(mutex_, state_, [&](State& s) { s.always_on_top = on; });
}

std::expected<void, std::string> WindowCore::set_ignore_cursor_events(bool ignore) {
  return change(mutex_, state_, [&](State& s) { s.ignore_cursor_events = ignore; });
}

std::expected<void, std::string> WindowCore::set_focusable(bool focusable) {
  return change(mutex_, state_, [&](State& s) { s.focusable = focusable; });
}

// The constructor takes no scale from the configuration, so this answers the initial value of
// State until something else changes it.
std::expected<double, std::string> WindowCore::scale_factor() {
  return read(mutex_, state_, [](const State& s) { return s.scale; });
}

std::expected<void, std::string> WindowCore::show() {
  return change(mutex_, state_, [&](State& s) { s.visible = true; });
}

std::expected<void, std::string> WindowCore::hide() {
  // Both flags change under one lock, so no reader meets a hidden window that still has the focus.
  // show() does not give the focus back.
  return change(mutex_, state_, [&](State& s) {
    s.visible = false;
    s.focused = false;
  });
}

// Leaves visible alone, so is_visible() still answers true for a minimized window.
std::expected<void, std::string> WindowCore::minimize() {
  return change(mutex_, state_, [&](State& s) { s.minimized = true; });
}

std::expected<void, std::string> WindowCore::unminimize() {
  return change(mutex_, state_, [&](State& s) { s.minimized = false; });
}

std::expected<void, std::string> WindowCore::set_focus() {
  return change(mutex_, state_, [&](State& s) { s.focused = true; });
}

std::expected<bool, std::string> WindowCore::is_visible() {
  return read(mutex_, state_, [](const State& s) { return s.visible; });
}

// The shell may drop the last reference to this window during the call, so nothing after it may
// touch a member.
std::expected<void, std::string> WindowCore::close() {
  shell_.window_closed(label_);
  return {};
}

std::expected<void, std::string> WindowCore::emit(std::string_view event, std::string_view payload_json) {
  return shell_.emit_to(label_, event, payload_json);
}

std::expected<void, std::string> WindowCore::open_inspector() {
  return std::unexpected(fmt::format("window {} has no web inspector", label_));
}

// ---- updater ------------------------------------------------------------------------------------

std::expected<std::optional<UpdateInfo>, std::string> NoUpdater::check() { return std::nullopt; }

// Installs nothing: it reports one step of one, so a progress display reaches its end, and then
// succeeds. The progress function may be empty.
std::expected<void, std::string> NoUpdater::download_and_install(
    const UpdateInfo&, const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& progress) {
  if (progress) progress(1, 1);
  return {};
}

// ---- shell --------------------------------------------------------------------------------------

ShellCore::ShellCore(ShellConfig config, ShellContext context, ShellOptions options)
    : config_(std::move(config)), context_(std::move(context)), options_(std::move(options)) {
  // Later code can count on a run time being present, whether or not the builder was given one.
  if (!config_.runtime) config_.runtime = std::make_shared<runtime::Runtime>();
}

ShellCore::~ShellCore() {
  // The last app handle can go with a task's frame, on one of the run time's own workers, which
  // cannot join themselves: the run time is then released from a thread of its own.
  if (config_.runtime && runtime::Runtime::current() == config_.runtime.get()) {
    // The move leaves config_.runtime null, so the member's own destruction on this worker has
    // nothing left to release.
    std::thread([rt = std::move(config_.runtime)]() mutable { rt.reset(); }).detach();
  }
}

// Stops at the first failure and returns it; services added and windows created before that stay.
// It cannot be called from the constructor, because the single-instance step uses
// shared_from_this().
std::expected<void, std::string> ShellCore::start() {
  for (Service service : config_.services) {
    if (auto added = add_service(service); !added) return added;
  }
  if (options_.create_declared_windows) {
    for (const WindowConfig& window : context_.windows) {
      // The two results have different value types, so the error is wrapped again instead of being
      // returned as it is.
      if (auto created = create_window(window); !created) return std::unexpected(created.error());
    }
  }
  return {};
}

// Only two services need work here; the others are accepted as they are. A missing log folder or
// file is printed to stderr and not returned, so the program starts without its log file.
std::expected<void, std::string> ShellCore::add_service(Service service) {
  if (service == Service::single_instance && options_.system_desktop) claim_single_instance();
  if (service == Service::log && options_.open_log_file) {
    if (auto folder = log_dir()) {
      if (auto error = log::open_log_file(*folder)) std::fprintf(stderr, "%s\n", error->c_str());
    } else {
      std::fprintf(stderr, "%s\n", folder.error().c_str());
    }
  }
  return {};
}

// Read without a lock: the builder fills the map before the shell exists, and the code here only
// looks things up. The match is on the exact type given to manage(), so a base class does not find
// a derived one. Null makes Shell::state() end the program.
std::shared_ptr<void> ShellCore::managed_state(std::type_index type) {
  auto found = config_.managed.find(type);
  if (found == config_.managed.end()) return nullptr;
  return found->second;
}

// Answers null for an unknown label. The shared pointer keeps the window object alive even if it
// is closed while the caller holds it.
std::shared_ptr<Window> ShellCore::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return nullptr;
  return found->second;
}

// A snapshot: a window can close before the caller looks its label up, so window() may still
// answer null.
std::vector<std::string> ShellCore::window_labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

std::expected<std::shared_ptr<Window>, std::string> ShellCore::create_window(const WindowConfig& config) {
  // Held from the check to the insertion, so two threads cannot both create the same label.
  // make_window therefore runs with the lock held.
  std::lock_guard lock(mutex_);
  if (windows_.contains(config.label)) {
    return std::unexpected(fmt::format("a window with the label `{}` already exists", config.label));
  }
  auto window = make_window(config);
  windows_.emplace(config.label, window);
  // Assigned, not emplaced: window_closed leaves the page entry behind, and a window that reuses
  // the label must get its new page.
  window_pages_[config.label] = config.page;
  return window;
}

void ShellCore::window_closed(const std::string& label) {
  // Keeps the window alive past its removal from the map. The handler still receives it, and when
  // close() is the caller, label refers to the window's own label_.
  std::shared_ptr<WindowCore> closed;
  {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    // A second close of the same window ends here, so the destroyed event goes out once.
    if (found == windows_.end()) return;
    closed = found->second;
    windows_.erase(found);
  }
  // Called after the lock is released, so the handler may look up, create or close windows.
  if (config_.window_event_handler) {
    WindowEvent event(WindowEventKind::destroyed, label);
    config_.window_event_handler(handle(), *closed, event);
  }
}

std::expected<void, std::string> ShellCore::emit(std::string_view event, std::string_view payload_json) {
  deliver_event("", event, payload_json);
  return {};
}

std::expected<void, std::string> ShellCore::emit_to(std::string_view label, std::string_view event,
                                                    std::string_view payload_json) {
  // Held through the delivery, so the window cannot be taken out of windows_ between the check and
  // the event.
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) {
    log::debug(log::target::lib, "Event {} not sent to {}: no such window", event, label);
    return std::unexpected(fmt::format("no window with the label `{}`", label));
  }
  deliver_event(label, event, payload_json);
  return {};
}

std::expected<void, std::string> ShellCore::build_tray(TrayConfig config) {
  std::lock_guard lock(mutex_);
  // There is room for one tray; a second call replaces the first, and its id is then the only one
  // the setters accept.
  tray_ = std::move(config);
  return {};
}

std::expected<void, std::string> ShellCore::set_tray_icon(std::string_view id, RgbaImage image) {
  std::lock_guard lock(mutex_);
  if (!tray_ || tray_->id != id) return std::unexpected(fmt::format("no tray icon with the id `{}`", id));
  tray_->icon = std::move(image);
  return {};
}

std::expected<void, std::string> ShellCore::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
  std::lock_guard lock(mutex_);
  if (!tray_ || tray_->id != id) return std::unexpected(fmt::format("no tray icon with the id `{}`", id));
  tray_->tooltip = std::string(tooltip);
  return {};
}

bool ShellCore::tray_shown() {
  std::lock_guard lock(mutex_);
  return tray_.has_value();
}

// Returns at once without showing anything, so callers do not block.
void ShellCore::message_dialog(std::string_view, std::string_view, MessageKind) {}

std::expected<void, std::string> ShellCore::init_global_shortcuts(ShortcutHandler handler) {
  std::lock_guard lock(mutex_);
  // A later call replaces the handler and keeps the registered shortcuts.
  shortcut_handler_ = std::move(handler);
  return {};
}

std::expected<void, std::string> ShellCore::register_shortcut(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  // An empty handler given to init_global_shortcuts counts as no service too.
  if (!shortcut_handler_) return std::unexpected(std::string("the global-shortcut service is not running"));
  // Refusing duplicates keeps each shortcut in the list at most once, so one unregister_shortcut
  // call is enough to remove it.
  for (const Shortcut& s : shortcuts_) {
    if (s == shortcut) return std::unexpected(fmt::format("{} is already registered", shortcut.to_string()));
  }
  shortcuts_.push_back(shortcut);
  return {};
}

std::expected<void, std::string> ShellCore::unregister_shortcut(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  // Removing a shortcut that is not registered changes nothing and still succeeds.
  std::erase(shortcuts_, shortcut);
  return {};
}

bool ShellCore::is_shortcut_registered(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  for (const Shortcut& s : shortcuts_) {
    if (s == shortcut) return true;
  }
  return false;
}

// Has three outcomes. An error is printed and the program goes on without the claim; an instance
// object means this process is the first; a null one means another process runs, and this one
// hands over its start and ends without returning.
void ShellCore::claim_single_instance() {
  auto folder = posix::single_instance_dir();
  if (!folder) {
    std::fprintf(stderr, "single instance: %s\n", folder.error().c_str());
    return;
  }
  // Weak, because the shell owns the instance object that is given this callback; a strong pointer
  // kept there would make a cycle and the shell would never be freed.
  std::weak_ptr<Shell> weak = shared_from_this();
  auto claimed = posix::SingleInstance::claim(*folder, [weak](posix::SecondStart start) {
    auto shell = weak.lock();
    if (!shell) return;
    // Handed to the main thread, where the handler runs.
    shell->run_on_main_thread([weak, start = std::move(start)]() mutable {
      if (auto app = std::static_pointer_cast<ShellCore>(weak.lock())) {
        if (app->config_.on_second_instance) {
          app->config_.on_second_instance(app->handle(), std::move(start.args), std::move(start.cwd),
                                          std::move(start.answer));
        }
      }
    });
  });
  if (!claimed) {
    std::fprintf(stderr, "single instance: %s\n", claimed.error().c_str());
    return;
  }
  if (*claimed) {
    single_instance_ = std::shared_ptr<posix::SingleInstance>(std::move(*claimed));
    return;
  }
  // Another instance runs: hand it this start and end before the log file opens.
  std::error_code ec;
  // With the error code, a working directory that cannot be read gives an empty path instead of an
  // exception.
  posix::SecondStart start{posix::own_arguments(), std::filesystem::current_path(ec)};
  const auto forwarded = posix::forward_to_running_instance(*folder, start);
  if (!forwarded) {
    std::fprintf(stderr, "single instance: %s\n", forwarded.error().c_str());
  } else if (start.args.size() <= 1) {
    std::printf("%s is already running in the background; this start was handed to it.\n",
                context_.product_name.c_str());
  }
  // _Exit does not flush standard output and runs no destructors or exit handlers, so the message
  // would be lost without this. The process ends even when forwarding failed, then with code 1.
  std::fflush(stdout);
  std::_Exit(forwarded ? 0 : 1);
}

std::expected<void, std::string> ShellCore::register_url_scheme(std::string_view scheme) {
  if (options_.system_desktop) {
    std::error_code ec;
    // On Linux this link names the running executable whatever the working directory or the name
    // it was started by.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(fmt::format("cannot find the program: {}", ec.message()));
    return posix::register_url_scheme_handler(scheme, program, context_.product_name, context_.identifier);
  }
  return {};
}

std::expected<std::vector<std::string>, std::string> ShellCore::startup_urls() {
  // The links of the program's own arguments, for each scheme the context declares.
  std::vector<std::string> urls;
  if (options_.system_desktop) {
    const auto args = posix::own_arguments();
    // Starts at 1 because the first argument is the program itself.
    for (std::size_t i = 1; i < args.size(); ++i) {
      for (const std::string& scheme : context_.deep_link_schemes) {
        if (args[i].starts_with(scheme + "://")) urls.push_back(args[i]);
      }
    }
  }
  return urls;
}

// URLs delivered earlier are not repeated to a new handler.
void ShellCore::on_deep_link(DeepLinkHandler handler) {
  std::lock_guard lock(mutex_);
  deep_link_handlers_.push_back(std::move(handler));
}

void ShellCore::deliver_deep_links(const std::vector<std::string>& urls) {
  std::vector<DeepLinkHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the handlers run without the lock and may call on_deep_link themselves; a
    // handler added that way gets its first URLs with the next delivery.
    handlers = deep_link_handlers_;
  }
  for (const DeepLinkHandler& handler : handlers) handler(urls);
}

std::expected<void, std::string> ShellCore::open_url(std::string_view url) {
  if (options_.system_desktop) {
    // The address is one argument of xdg-open: no shell reads it.
    ProcessRequest request;
    request.program = "xdg-open";
    request.args = {std::string(url)};
    return processes()->spawn_detached(request);
  }
  return {};
}

// Reports success without opening a folder.
std::expected<void, std::string> ShellCore::reveal_item_in_dir(const std::filesystem::path&) { return {}; }

OsInfo ShellCore::os_info() { return headless::uname_os_info(); }

std::expected<void, std::string> ShellCore::restart() {
  log::info(log::target::lib, "Restarting {}", context_.product_name);
  // Returns only on failure. A successful exec replaces the process without running destructors or
  // exit handlers, so the program-end work is passed in as a callback.
  const std::string error = posix::exec_own_program([] { run_program_end(); });
  log::error(log::target::lib, "Restart failed: {}", error);
  return std::unexpected(error);
}

// No setup handler counts as success. The error text is only logged, as the caller learns just
// whether to go on.
bool ShellCore::run_setup() {
  if (!config_.setup) return true;
  if (auto done = config_.setup(handle()); !done) {
    log::error(log::target::lib, "Setup step failed: {}", done.error());
    return false;
  }
  return true;
}

void ShellCore::request_exit(int code) {
  std::lock_guard lock(mutex_);
  // The first request wins: after request_exit(1), a later request_exit(0) leaves the code at 1.
  if (!exit_code_) exit_code_ = code;
}

void ShellCore::dispatch_invoke(InvokeCall& call) {
  // True means the handler has taken over the responder and may answer later, so no answer is
  // expected yet. Without a handler, every call fails as not found.
  const bool handled = config_.invoke_handler && config_.invoke_handler(call);
  if (!handled) call.responder.respond(std::unexpected(command_not_found_error(call.command)));
}

std::filesystem::path ShellCore::pages_root() const {
  std::filesystem::path root = options_.pages_root;
  if (root.empty()) {
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    // A program at /opt/app/bin/main with the pages folder "../share/pages" gives
    // /opt/app/share/pages. The dots are resolved in the text alone, without following links. If
    // the program's path cannot be read, the folder is taken relative to the working directory.
    root = (program.parent_path() / context_.pages_folder).lexically_normal();
  }
  // A missing folder is only logged; the path is returned all the same.
  if (!std::filesystem::is_directory(root)) {
    log::error(log::target::lib, "Pages folder {} not found", root.string());
  }
  return root;
}

}  // namespace quillo::platform
