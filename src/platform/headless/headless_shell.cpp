#include "platform/headless/headless_shell.hpp"

#include "platform/posix/restart.hpp"
#include "platform/posix/single_instance.hpp"
#include "platform/posix/url_scheme.hpp"
#include "platform/processes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "log/log.hpp"
#include "platform/headless/os_info.hpp"
#include "platform/paths.hpp"
#include "platform/program_end.hpp"
#include "runtime/runtime.hpp"

namespace quillo::platform::headless {
namespace {

std::string size_text(LogicalSize s) { return fmt::format("{}x{}", s.width, s.height); }
std::string flag_text(bool on) { return on ? "true" : "false"; }

}  // namespace

// ---- window -------------------------------------------------------------------------------------

HeadlessWindow::HeadlessWindow(HeadlessShell& shell, const WindowConfig& config)
    : shell_(shell), label_(config.label) {
  state_.size = config.size;
  state_.min_size = config.min_size;
  if (config.position) state_.position = *config.position;
  state_.decorations = config.decorations;
  state_.visible = config.visible;
  state_.always_on_top = config.always_on_top;
  state_.focusable = config.focusable;
}

std::string HeadlessWindow::label() const { return label_; }

std::expected<void, std::string> HeadlessWindow::step(std::string_view operation, const std::string& detail) {
  shell_.record(detail.empty() ? fmt::format("window {} {}", label_, operation)
                               : fmt::format("window {} {} {}", label_, operation, detail));
  if (auto message = shell_.failure(fmt::format("window.{}", operation))) return std::unexpected(*message);
  return {};
}

std::expected<void, std::string> HeadlessWindow::set_size(LogicalSize size) {
  if (auto r = step("set_size", size_text(size)); !r) return r;
  std::lock_guard lock(mutex_);
  state_.size = size;
  return {};
}

std::expected<void, std::string> HeadlessWindow::set_min_size(std::optional<LogicalSize> size) {
  if (auto r = step("set_min_size", size ? size_text(*size) : "none"); !r) return r;
  std::lock_guard lock(mutex_);
  state_.min_size = size;
  return {};
}

std::expected<void, std::string> HeadlessWindow::set_position(LogicalPosition position) {
  if (auto r = step("set_position", fmt::format("{},{}", position.x, position.y)); !r) return r;
  std::lock_guard lock(mutex_);
  state_.position = position;
  return {};
}

std::expected<LogicalPosition, std::string> HeadlessWindow::position() {
  if (auto message = shell_.failure("window.position")) return std::unexpected(*message);
  std::lock_guard lock(mutex_);
  return state_.position;
}

std::expected<LogicalSize, std::string> HeadlessWindow::size() {
  if (auto message = shell_.failure("window.size")) return std::unexpected(*message);
  std::lock_guard lock(mutex_);
  return state_.size;
}

std::expected<void, std::string> HeadlessWindow::set_zoom(double factor) {
  if (auto r = step("set_zoom", fmt::format("{}", factor)); !r) return r;
  std::lock_guard lock(mutex_);
  state_.zoom = factor;
  return {};
}

std::expected<void, std::string> HeadlessWindow::remove_menu() {
  if (auto r = step("remove_menu", ""); !r) return r;
  std::lock_guard lock(mutex_);
  state_.has_menu = false;
  return {};
}

std::expected<void, std::string> HeadlessWindow::set_decorations(bool on) {
  if (auto r = step("set_decorations", flag_text(on)); !r) return r;
  std::lock_guard lock(mutex_);
  state_.decorations = on;
  return {};
}

std::expected<void, std::string> HeadlessWindow::set_always_on_top(bool on) {
  if (auto r = step("set_always_on_top", flag_text(on)); !r) return r;
  std::lock_guard lock(mutex_);
  state_.always_on_top = on;
  return {};
}

std::expected<void, std::string> HeadlessWindow::set_ignore_cursor_events(bool ignore) {
  if (auto r = step("set_ignore_cursor_events", flag_text(ignore)); !r) return r;
  std::lock_guard lock(mutex_);
  state_.ignore_cursor_events = ignore;
  return {};
}

std::expected<void, std::string> HeadlessWindow::set_focusable(bool focusable) {
  if (auto r = step("set_focusable", flag_text(focusable)); !r) return r;
  std::lock_guard lock(mutex_);
  state_.focusable = focusable;
  return {};
}

std::expected<double, std::string> HeadlessWindow::scale_factor() {
  if (auto message = shell_.failure("window.scale_factor")) return std::unexpected(*message);
  std::lock_guard lock(mutex_);
  return state_.scale;
}

std::expected<void, std::string> HeadlessWindow::show() {
  if (auto r = step("show", ""); !r) return r;
  std::lock_guard lock(mutex_);
  state_.visible = true;
  return {};
}

std::expected<void, std::string> HeadlessWindow::hide() {
  if (auto r = step("hide", ""); !r) return r;
  std::lock_guard lock(mutex_);
  state_.visible = false;
  state_.focused = false;
  return {};
}

std::expected<void, std::string> HeadlessWindow::minimize() {
  if (auto r = step("minimize", ""); !r) return r;
  std::lock_guard lock(mutex_);
  state_.minimized = true;
  return {};
}

std::expected<void, std::string> HeadlessWindow::unminimize() {
  if (auto r = step("unminimize", ""); !r) return r;
  std::lock_guard lock(mutex_);
  state_.minimized = false;
  return {};
}

std::expected<void, std::string> HeadlessWindow::set_focus() {
  if (auto r = step("set_focus", ""); !r) return r;
  std::lock_guard lock(mutex_);
  state_.focused = true;
  return {};
}

std::expected<bool, std::string> HeadlessWindow::is_visible() {
  if (auto message = shell_.failure("window.is_visible")) return std::unexpected(*message);
  std::lock_guard lock(mutex_);
  return state_.visible;
}

std::expected<void, std::string> HeadlessWindow::close() {
  if (auto r = step("close", ""); !r) return r;
  shell_.window_closed(label_);
  return {};
}

std::expected<void, std::string> HeadlessWindow::emit(std::string_view event, std::string_view payload_json) {
  return shell_.emit_to(label_, event, payload_json);
}

// ---- updater ------------------------------------------------------------------------------------

std::expected<std::optional<UpdateInfo>, std::string> HeadlessUpdater::check() {
  shell_.record("updater check");
  if (auto message = shell_.failure("updater.check")) return std::unexpected(*message);
  return std::nullopt;
}

std::expected<void, std::string> HeadlessUpdater::download_and_install(
    const UpdateInfo& update,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& progress) {
  shell_.record(fmt::format("updater install {}", update.version));
  if (auto message = shell_.failure("updater.install")) return std::unexpected(*message);
  if (progress) progress(1, 1);
  return {};
}

// ---- shell --------------------------------------------------------------------------------------

HeadlessShell::HeadlessShell(ShellConfig config, ShellContext context, HeadlessOptions options)
    : config_(std::move(config)),
      context_(std::move(context)),
      options_(std::move(options)),
      updater_(*this) {
  if (!config_.runtime) config_.runtime = std::make_shared<runtime::Runtime>();
}

HeadlessShell::~HeadlessShell() {
  stop_pages();
  // The last app handle can go with a task's frame, on one of the run time's own workers, which
  // cannot join themselves: the run time is then released from a thread of its own.
  if (config_.runtime && runtime::Runtime::current() == config_.runtime.get()) {
    std::thread([rt = std::move(config_.runtime)]() mutable { rt.reset(); }).detach();
  }
}

std::expected<std::shared_ptr<HeadlessShell>, std::string> HeadlessShell::build(ShellConfig config,
                                                                                ShellContext context,
                                                                                HeadlessOptions options) {
  auto shell = std::make_shared<HeadlessShell>(std::move(config), std::move(context), std::move(options));
  if (auto started = shell->start(); !started) return std::unexpected(started.error());
  return shell;
}

std::expected<void, std::string> HeadlessShell::start() {
  if (auto message = failure("build")) return std::unexpected(*message);
  for (Service service : config_.services) {
    record(fmt::format("service {}", service_name(service)));
    if (auto message = failure(fmt::format("service.{}", service_name(service)))) {
      return std::unexpected(*message);
    }
    if (service == Service::single_instance && options_.system_desktop) claim_single_instance();
    if (service == Service::log && options_.open_log_file) {
      if (auto folder = log_dir()) {
        if (auto error = log::open_log_file(*folder)) std::fprintf(stderr, "%s\n", error->c_str());
      } else {
        std::fprintf(stderr, "%s\n", folder.error().c_str());
      }
    }
  }
  if (options_.create_declared_windows) {
    for (const WindowConfig& window : context_.windows) {
      if (auto created = create_window(window); !created) return std::unexpected(created.error());
    }
  }
  if (options_.serve_pages) serve_pages();
  return {};
}

void HeadlessShell::record(std::string) {}

void HeadlessShell::emitted(std::string_view, std::string_view, std::string_view) {}

std::optional<std::string> HeadlessShell::failure(std::string_view) const { return std::nullopt; }

std::shared_ptr<HeadlessWindow> HeadlessShell::make_window(const WindowConfig& config) {
  return std::make_shared<HeadlessWindow>(*this, config);
}

std::shared_ptr<void> HeadlessShell::managed_state(std::type_index type) {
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
  std::lock_guard lock(mutex_);
  if (windows_.contains(config.label)) {
    return std::unexpected(fmt::format("a window with the label `{}` already exists", config.label));
  }
  auto window = make_window(config);
  windows_.emplace(config.label, window);
  window_pages_[config.label] = config.page;
  return window;
}

void HeadlessShell::window_closed(const std::string& label) {
  std::shared_ptr<HeadlessWindow> closed;
  {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return;
    closed = found->second;
    windows_.erase(found);
    record(fmt::format("window {} destroyed", label));
  }
  if (config_.window_event_handler) {
    WindowEvent event(WindowEventKind::destroyed, label);
    config_.window_event_handler(handle(), *closed, event);
  }
}

std::expected<void, std::string> HeadlessShell::emit(std::string_view event, std::string_view payload_json) {
  if (auto message = failure("emit")) return std::unexpected(*message);
  emitted("", event, payload_json);
  deliver_event("", event, payload_json);
  return {};
}

std::expected<void, std::string> HeadlessShell::emit_to(std::string_view label, std::string_view event,
                                                        std::string_view payload_json) {
  if (auto message = failure("emit")) return std::unexpected(*message);
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return std::unexpected(fmt::format("no window with the label `{}`", label));
  emitted(label, event, payload_json);
  deliver_event(label, event, payload_json);
  return {};
}

void HeadlessShell::deliver_event(std::string_view label, std::string_view event,
                                  std::string_view payload_json) {
  if (page_server_) page_server_->send_event(label, event, payload_json);
}

std::expected<void, std::string> HeadlessShell::build_tray(TrayConfig config) {
  record(fmt::format("tray build {}", config.id));
  if (auto message = failure("tray")) return std::unexpected(*message);
  std::lock_guard lock(mutex_);
  tray_ = std::move(config);
  return {};
}

std::expected<void, std::string> HeadlessShell::set_tray_icon(std::string_view id, RgbaImage image) {
  std::lock_guard lock(mutex_);
  if (!tray_ || tray_->id != id) return std::unexpected(fmt::format("no tray icon with the id `{}`", id));
  tray_->icon = std::move(image);
  return {};
}

std::expected<void, std::string> HeadlessShell::set_tray_tooltip(std::string_view id,
                                                                 std::string_view tooltip) {
  std::lock_guard lock(mutex_);
  if (!tray_ || tray_->id != id) return std::unexpected(fmt::format("no tray icon with the id `{}`", id));
  record(fmt::format("tray tooltip {}", tooltip));
  tray_->tooltip = std::string(tooltip);
  return {};
}

FileDialogAnswer HeadlessShell::open_file_dialog(const FileDialogOptions& options) {
  record(fmt::format("dialog open {}", options.title));
  log::warn(log::target::lib, "File dialogs need the desktop window");
  return FileDialogAnswer::cancelled();
}

FileDialogAnswer HeadlessShell::save_file_dialog(const FileDialogOptions& options) {
  record(fmt::format("dialog save {}", options.title));
  log::warn(log::target::lib, "File dialogs need the desktop window");
  return FileDialogAnswer::cancelled();
}

void HeadlessShell::message_dialog(std::string_view title, std::string_view message, MessageKind) {
  record(fmt::format("dialog message {}: {}", title, message));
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

void HeadlessShell::claim_single_instance() {
  auto folder = posix::single_instance_dir();
  if (!folder) {
    std::fprintf(stderr, "single instance: %s\n", folder.error().c_str());
    return;
  }
  std::weak_ptr<Shell> weak = shared_from_this();
  auto claimed = posix::SingleInstance::claim(*folder, [weak](posix::SecondStart start) {
    auto shell = weak.lock();
    if (!shell) return;
    // Handed to the main thread, where the handler runs.
    shell->run_on_main_thread([weak, start = std::move(start)]() mutable {
      if (auto app = std::static_pointer_cast<HeadlessShell>(weak.lock())) {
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
  posix::SecondStart start{posix::own_arguments(), std::filesystem::current_path(ec)};
  const auto forwarded = posix::forward_to_running_instance(*folder, start);
  if (!forwarded) {
    std::fprintf(stderr, "single instance: %s\n", forwarded.error().c_str());
  } else if (start.args.size() <= 1) {
    std::printf("%s is already running in the background; this start was handed to it.\n",
                context_.product_name.c_str());
  }
  std::fflush(stdout);
  std::_Exit(forwarded ? 0 : 1);
}

std::expected<void, std::string> HeadlessShell::register_url_scheme(std::string_view scheme) {
  record(fmt::format("deep_link register {}", scheme));
  if (auto message = failure("deep_link.register")) return std::unexpected(*message);
  if (options_.system_desktop) {
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(fmt::format("cannot find the program: {}", ec.message()));
    return posix::register_url_scheme_handler(scheme, program, context_.product_name, context_.identifier);
  }
  return {};
}

std::expected<std::vector<std::string>, std::string> HeadlessShell::startup_urls() {
  if (auto message = failure("deep_link.startup_urls")) return std::unexpected(*message);
  // The links of the program's own arguments, for each scheme the context declares.
  std::vector<std::string> urls;
  if (options_.system_desktop) {
    const auto args = posix::own_arguments();
    for (std::size_t i = 1; i < args.size(); ++i) {
      for (const std::string& scheme : context_.deep_link_schemes) {
        if (args[i].starts_with(scheme + "://")) urls.push_back(args[i]);
      }
    }
  }
  return urls;
}

void HeadlessShell::on_deep_link(DeepLinkHandler handler) {
  std::lock_guard lock(mutex_);
  record("deep_link listen");
  deep_link_handlers_.push_back(std::move(handler));
}

void HeadlessShell::deliver_deep_links(const std::vector<std::string>& urls) {
  std::vector<DeepLinkHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    handlers = deep_link_handlers_;
  }
  for (const DeepLinkHandler& handler : handlers) handler(urls);
}

std::expected<void, std::string> HeadlessShell::open_url(std::string_view url) {
  record(fmt::format("open_url {}", url));
  if (auto message = failure("open_url")) return std::unexpected(*message);
  if (options_.system_desktop) {
    // The address is one argument of xdg-open: no shell reads it.
    ProcessRequest request;
    request.program = "xdg-open";
    request.args = {std::string(url)};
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

std::expected<void, std::string> HeadlessShell::restart() {
  record("restart");
  std::string error;
  if (auto message = failure("restart")) {
    error = *message;
  } else {
    log::info(log::target::lib, "Restarting {}", context_.product_name);
    error = posix::exec_own_program([] { run_program_end(); });
  }
  log::error(log::target::lib, "Restart failed: {}", error);
  return std::unexpected(error);
}

// ---- the pages ----------------------------------------------------------------------------------

namespace {

// Writes the address beside its final name with mode 0600 from the start, then renames it in.
std::expected<void, std::string> write_private_file(const std::filesystem::path& target,
                                                    std::string_view text) {
  const std::filesystem::path partial = target.string() + ".partial";
  ::unlink(partial.c_str());
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(fmt::format("cannot create {}: {}", partial.string(), std::strerror(errno)));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(partial.c_str(), target.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(partial.c_str());
    return std::unexpected(fmt::format("cannot write {}: {}", target.string(), reason));
  }
  return {};
}

}  // namespace

std::string HeadlessShell::window_for_page(std::string_view page) {
  std::lock_guard lock(mutex_);
  for (const auto& [label, shown] : window_pages_) {
    if (shown == page) return label;
  }
  // A page whose window does not exist (yet) belongs to the window named like the page.
  std::string_view name = page;
  if (name.ends_with(".html")) name.remove_suffix(5);
  return std::string(name);
}

void HeadlessShell::serve_pages() {
  std::filesystem::path root = options_.pages_root;
  if (root.empty()) {
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    root = (program.parent_path() / context_.pages_folder).lexically_normal();
  }
  if (!std::filesystem::is_directory(root)) {
    log::error(log::target::lib, "Pages folder {} not found", root.string());
  }
  std::weak_ptr<Shell> weak = weak_from_this();
  BridgeHandler handler;
  handler.window_for_page = [this](std::string_view page) { return window_for_page(page); };
  // Calls from the pages are delivered on the main thread, like every other piece of main-thread work.
  handler.invoke = [weak](std::string label, std::string command, json::OrderedJson args,
                          std::function<void(InvokeResult)> respond) {
    auto shell = std::static_pointer_cast<HeadlessShell>(weak.lock());
    if (!shell) return;
    shell->run_on_main_thread([weak, label = std::move(label), command = std::move(command),
                               args = std::move(args), respond = std::move(respond)]() mutable {
      auto app = std::static_pointer_cast<HeadlessShell>(weak.lock());
      if (!app) return;
      InvokeCall call{command, std::move(args), std::move(label), app->handle(), InvokeResponder(respond)};
      const bool handled = app->config_.invoke_handler && app->config_.invoke_handler(call);
      if (!handled) call.responder.respond(std::unexpected(command_not_found_error(command)));
    });
  };
  handler.window_operation = [weak](std::string label, std::string operation,
                                    std::function<void(InvokeResult)> respond) {
    auto shell = std::static_pointer_cast<HeadlessShell>(weak.lock());
    if (!shell) return;
    shell->run_on_main_thread(
        [weak, label = std::move(label), operation = std::move(operation), respond = std::move(respond)] {
          auto app = std::static_pointer_cast<HeadlessShell>(weak.lock());
          if (!app) return;
          auto target = app->window(label);
          if (!target) {
            respond(std::unexpected(window_not_found_error(label)));
            return;
          }
          auto done = operation == "hide" ? target->hide() : target->minimize();
          respond(done ? InvokeResult(json::OrderedJson()) : InvokeResult(std::unexpected(done.error())));
        });
  };
  auto server = PageServer::start(
      PageServerConfig{root, context_.content_security_policy, context_.version, options_.page_test},
      std::move(handler));
  if (!server) {
    log::error(log::target::lib, "The pages cannot be served: {}", server.error());
    return;
  }
  page_server_ = std::move(*server);
  std::string main_page = "index.html";
  for (const WindowConfig& window : context_.windows) {
    if (window.label == "main") main_page = window.page;
  }
  // The address carries the bridge token: it goes to a private file only, never to the log.
  auto folder = temp_dir();
  if (!folder) {
    log::error(log::target::lib, "The pages' address cannot be written: {}", folder.error());
    return;
  }
  const auto file = *folder / "pages-address";
  if (auto written = write_private_file(file, page_server_->page_address(main_page) + "\n"); !written) {
    log::error(log::target::lib, "The pages' address cannot be written: {}", written.error());
    return;
  }
  pages_address_file_ = file;
  log::info(log::target::lib, "Pages served on {}; their address with the bridge token is in {}",
            page_server_->origin(), file.string());
}

void HeadlessShell::stop_pages() {
  if (page_server_) page_server_->stop();
  if (!pages_address_file_.empty()) {
    // The address and the forwarding page of scripts/open-pages.sh carry the token of this run.
    std::error_code ec;
    std::filesystem::remove(pages_address_file_, ec);
    std::filesystem::remove(pages_address_file_.parent_path() / "pages-open.html", ec);
    pages_address_file_.clear();
  }
}

int HeadlessShell::run() {
  record("run");
  if (config_.setup) {
    if (auto done = config_.setup(handle()); !done) {
      log::error(log::target::lib, "Setup step failed: {}", done.error());
      stop_pages();
      return 1;
    }
  }
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return exit_code_.has_value() || !main_queue_.empty(); });
    if (!main_queue_.empty()) {
      auto work = std::move(main_queue_.front());
      main_queue_.pop_front();
      lock.unlock();
      work();
      lock.lock();
      continue;
    }
    record(fmt::format("exit {}", *exit_code_));
    const int code = *exit_code_;
    lock.unlock();
    stop_pages();
    return code;
  }
}

void HeadlessShell::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  wake_.notify_all();
}

void HeadlessShell::run_on_main_thread(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    main_queue_.push_back(std::move(work));
  }
  wake_.notify_all();
}

// The shell of a machine without a display: the program's own single instance, URL scheme and
// opener, and the pages served to a browser.
std::expected<std::shared_ptr<Shell>, std::string> build_system_headless_shell(ShellConfig config,
                                                                               ShellContext context) {
  return HeadlessShell::build(std::move(config), std::move(context),
                              {.system_desktop = true, .serve_pages = true});
}

}  // namespace quillo::platform::headless
