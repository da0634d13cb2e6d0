/*
 * Wraps the headless shell and its windows so that a test can see the calls made, make chosen
 * operations fail and play the user's or system's part. Most overrides write a line to the call
 * record, look for a failure under the operation's name and only then pass the call to the base
 * class. The event methods go the other way: they fetch the handler the application registered and
 * call it on the test's thread. Records, failures and queued answers are guarded by
 * records_mutex_; the tray, shortcut handler and exit code are read under mutex_.
 */
#include "platform/fake/fake_shell.hpp"

#include <chrono>
#include <future>

#include <fmt/core.h>

#include "json/json.hpp"
#include "runtime/thread_rules.hpp"

namespace quillo::platform::fake {
namespace {

std::string size_text(LogicalSize s) { return fmt::format("{}x{}", s.width, s.height); }
std::string flag_text(bool on) { return on ? "true" : "false"; }

}  // namespace

// ---- window -------------------------------------------------------------------------------------

FakeWindow::FakeWindow(FakeShell& shell, const WindowConfig& config)
    : WindowCore(shell, config), shell_(shell), config_(config) {}

FakeWindow::State FakeWindow::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void FakeWindow::set_minimized(bool minimized) {
  std::lock_guard lock(mutex_);
  state_.minimized = minimized;
}

void FakeWindow::set_scale(double scale) {
  std::lock_guard lock(mutex_);
  state_.scale = scale;
}

std::expected<void, std::string> FakeWindow::step(std::string_view operation, const std::string& detail) {
  // Recorded before the failure check, so a failed operation still appears in calls(). A call with
  // detail gives a line like "window main set_always_on_top true"; without detail the trailing
  // space is left out.
  shell_.record(detail.empty() ? fmt::format("window {} {}", label(), operation)
                               : fmt::format("window {} {} {}", label(), operation, detail));
  return query(operation);
}

std::expected<void, std::string> FakeWindow::query(std::string_view operation) const {
  // The failure name holds the operation but no label, so "window.show" fails for every window of
  // this shell. Nothing is recorded here, which lets the getters fail on demand without adding
  // lines to the call record.
  if (auto message = shell_.failure(fmt::format("window.{}", operation))) return std::unexpected(*message);
  return {};
}

std::expected<void, std::string> FakeWindow::set_size(LogicalSize size) {
  // The pattern of the setters below: on a failure the base class is not reached, so its state
  // stays as it was.
  if (auto r = step("set_size", size_text(size)); !r) return r;
  return WindowCore::set_size(size);
}

std::expected<void, std::string> FakeWindow::set_min_size(std::optional<LogicalSize> size) {
  // A removed minimum is recorded as "none", which tells it apart from a size.
  if (auto r = step("set_min_size", size ? size_text(*size) : "none"); !r) return r;
  return WindowCore::set_min_size(size);
}

std::expected<void, std::string> FakeWindow::set_position(LogicalPosition position) {
  if (auto r = step("set_position", fmt::format("{},{}", position.x, position.y)); !r) return r;
  return WindowCore::set_position(position);
}

std::expected<LogicalPosition, std::string> FakeWindow::position() {
  // Getters use query instead of step, so reading a value leaves no line in calls(). The error is
  // wrapped anew because the two expected types differ.
  if (auto r = query("position"); !r) return std::unexpected(r.error());
  return WindowCore::position();
}

std::expected<LogicalSize, std::string> FakeWindow::size() {
  if (auto r = query("size"); !r) return std::unexpected(r.error());
  return WindowCore::size();
}

std::expected<void, std::string> FakeWindow::set_zoom(double factor) {
  if (auto r = step("set_zoom", fmt::format("{}", factor)); !r) return r;
  return WindowCore::set_zoom(factor);
}

std::expected<void, std::string> FakeWindow::remove_menu() {
  if (auto r = step("remove_menu", ""); !r) return r;
  return WindowCore::remove_menu();
}

std::expected<void, std::string> FakeWindow::set_decorations(bool on) {
  if (auto r = step("set_decorations", flag_text(on)); !r) return r;
  return WindowCore::set_decorations(on);
}

std::expected<void, std::string> FakeWindow::set_always_on_top(bool on) {
  if (auto r = step("set_always_on_top", flag_text(on)); !r) return r;
  return WindowCore::set_always_on_top(on);
}

std::expected<void, std::string> FakeWindow::set_ignore_cursor_events(bool ignore) {
  if (auto r = step("set_ignore_cursor_events", flag_text(ignore)); !r) return r;
  return WindowCore::set_ignore_cursor_events(ignore);
}

std::expected<void, std::string> FakeWindow::set_focusable(bool focusable) {
  if (auto r = step("set_focusable", flag_text(focusable)); !r) return r;
  return WindowCore::set_focusable(focusable);
}

std::expected<double, std::string> FakeWindow::scale_factor() {
  // A failure set for "window.scale_factor" wins over the scale held in the window state.
  if (auto r = query("scale_factor"); !r) return std::unexpected(r.error());
  return WindowCore::scale_factor();
}

std::expected<void, std::string> FakeWindow::show() {
  if (auto r = step("show", ""); !r) return r;
  return WindowCore::show();
}

std::expected<void, std::string> FakeWindow::hide() {
  if (auto r = step("hide", ""); !r) return r;
  return WindowCore::hide();
}

std::expected<void, std::string> FakeWindow::minimize() {
  if (auto r = step("minimize", ""); !r) return r;
  return WindowCore::minimize();
}

std::expected<void, std::string> FakeWindow::unminimize() {
  if (auto r = step("unminimize", ""); !r) return r;
  return WindowCore::unminimize();
}

std::expected<void, std::string> FakeWindow::set_focus() {
  if (auto r = step("set_focus", ""); !r) return r;
  return WindowCore::set_focus();
}

std::expected<bool, std::string> FakeWindow::is_visible() {
  // Asking for visibility can fail but is not recorded, so polling it does not disturb an expected
  // list of calls.
  if (auto r = query("is_visible"); !r) return std::unexpected(r.error());
  return WindowCore::is_visible();
}

std::expected<void, std::string> FakeWindow::close() {
  // Only the request is recorded here; the "destroyed" line comes from FakeShell::window_closed.
  if (auto r = step("close", ""); !r) return r;
  return WindowCore::close();
}

// Recording and the failure check are the whole operation; no base class call follows.
std::expected<void, std::string> FakeWindow::open_inspector() { return step("open_inspector", ""); }

// ---- updater ------------------------------------------------------------------------------------

std::expected<std::optional<UpdateInfo>, std::string> FakeUpdater::check() {
  shell_.record("updater check");
  if (auto message = shell_.failure("updater.check")) return std::unexpected(*message);
  // Without an injected failure the answer is a successful check that found no update.
  return std::nullopt;
}

std::expected<void, std::string> FakeUpdater::download_and_install(
    const UpdateInfo& update,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& progress) {
  shell_.record(fmt::format("updater install {}", update.version));
  // A failed install returns before any progress is reported.
  if (auto message = shell_.failure("updater.install")) return std::unexpected(*message);
  // Reports one finished step, 1 of 1. The test is needed because calling an empty std::function
  // throws.
  if (progress) progress(1, 1);
  return {};
}

// ---- shell --------------------------------------------------------------------------------------

FakeShell::FakeShell(ShellConfig config, ShellContext context, FakeShellOptions options)
    : HeadlessShell(std::move(config), std::move(context),
                    headless::HeadlessOptions{.create_declared_windows = options.create_declared_windows,
                                              .open_log_file = options.open_log_file,
                                              .serve_pages = options.serve_pages,
                                              .pages_root = options.pages_root,
                                              .page_test = options.serve_pages}),
      updater_(*this) {
  // The failures are in place when the constructor ends, so build and whatever start() calls on
  // this shell already meet them. If an operation is listed twice, the later message stays.
  for (auto& [operation, message] : options.failures) failures_[operation] = message;
}

std::expected<std::shared_ptr<FakeShell>, std::string> FakeShell::build(ShellConfig config,
                                                                        ShellContext context,
                                                                        FakeShellOptions options) {
  auto shell = std::make_shared<FakeShell>(std::move(config), std::move(context), std::move(options));
  // A "build" failure returns before start(), so the shell is dropped without having been started.
  if (auto message = shell->failure("build")) return std::unexpected(*message);
  if (auto started = shell->start(); !started) return std::unexpected(started.error());
  return shell;
}

void FakeShell::record(std::string line) {
  // Takes records_mutex_ itself, so a caller must not hold that mutex already: std::mutex cannot
  // be locked twice by one thread.
  std::lock_guard lock(records_mutex_);
  calls_.push_back(std::move(line));
}

void FakeShell::emitted(std::string_view target, std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(records_mutex_);
  // The views are copied into strings, since the record outlives the caller's text.
  events_.push_back(EmittedEvent{std::string(target), std::string(event), std::string(payload_json)});
}

std::optional<std::string> FakeShell::failure(std::string_view operation) const {
  std::lock_guard lock(records_mutex_);
  // Names must match exactly: a failure for "global_shortcut" does not touch
  // "global_shortcut.register". The message is returned as a copy, which stays valid after the
  // lock is released.
  auto found = failures_.find(operation);
  if (found == failures_.end()) return std::nullopt;
  return found->second;
}

std::expected<void, std::string> FakeShell::add_service(Service service) {
  // Each service has its own failure name, "service." followed by the same name as in the record.
  record(fmt::format("service {}", service_name(service)));
  if (auto message = failure(fmt::format("service.{}", service_name(service))))
    return std::unexpected(*message);
  return HeadlessShell::add_service(service);
}

std::shared_ptr<WindowCore> FakeShell::make_window(const WindowConfig& config) {
  // Supplies a FakeWindow where the base class asks for a window, which is how window operations
  // come to be recorded.
  return std::make_shared<FakeWindow>(*this, config);
}

std::expected<std::shared_ptr<Window>, std::string> FakeShell::create_window(const WindowConfig& config) {
  record(fmt::format("create_window {} {}", config.label, config.page));
  // On a failure the attempt stays in the record but no window is made.
  if (auto message = failure("create_window")) return std::unexpected(*message);
  return HeadlessShell::create_window(config);
}

void FakeShell::window_closed(const std::string& label) {
  // The lookup comes before the base class handles the closing. A label without a window adds no
  // line, so "destroyed" stands for a window that was still known.
  if (window(label)) record(fmt::format("window {} destroyed", label));
  HeadlessShell::window_closed(label);
}

std::expected<void, std::string> FakeShell::emit(std::string_view event, std::string_view payload_json) {
  // Unlike the recorded calls, a failed emit leaves no trace: events() holds only events that got
  // past this check.
  if (auto message = failure("emit")) return std::unexpected(*message);
  // The empty target marks an event sent without naming a window.
  emitted("", event, payload_json);
  return HeadlessShell::emit(event, payload_json);
}

std::expected<void, std::string> FakeShell::emit_to(std::string_view label, std::string_view event,
                                                    std::string_view payload_json) {
  // Shares the failure name "emit" with the method above, so one setting stops both.
  if (auto message = failure("emit")) return std::unexpected(*message);
  // For an unknown label the base class decides the result, and the event is not put in events().
  if (!window(label)) return HeadlessShell::emit_to(label, event, payload_json);
  emitted(label, event, payload_json);
  return HeadlessShell::emit_to(label, event, payload_json);
}

std::expected<void, std::string> FakeShell::build_tray(TrayConfig config) {
  record(fmt::format("tray build {}", config.id));
  // The failure name is "tray", although the recorded line begins with "tray build".
  if (auto message = failure("tray")) return std::unexpected(*message);
  return HeadlessShell::build_tray(std::move(config));
}

std::expected<void, std::string> FakeShell::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
  // The order is reversed here: the base class goes first and the tooltip is recorded only if it
  // was accepted, so calls() shows no tooltip for a rejected id.
  auto set = HeadlessShell::set_tray_tooltip(id, tooltip);
  if (set) record(fmt::format("tray tooltip {}", tooltip));
  return set;
}

void FakeShell::message_dialog(std::string_view title, std::string_view message, MessageKind kind) {
  record(fmt::format("dialog message {}: {}", title, message));
  HeadlessShell::message_dialog(title, message, kind);
}

std::expected<void, std::string> FakeShell::init_global_shortcuts(ShortcutHandler handler) {
  record("global_shortcut init");
  // This failure stops the set-up only; registering a shortcut has its own name,
  // "global_shortcut.register".
  if (auto message = failure("global_shortcut")) return std::unexpected(*message);
  return HeadlessShell::init_global_shortcuts(std::move(handler));
}

std::expected<void, std::string> FakeShell::register_shortcut(const Shortcut& shortcut) {
  record(fmt::format("global_shortcut register {}", shortcut.to_string()));
  if (auto message = failure("global_shortcut.register")) return std::unexpected(*message);
  return HeadlessShell::register_shortcut(shortcut);
}

std::expected<void, std::string> FakeShell::unregister_shortcut(const Shortcut& shortcut) {
  // There is no failure lookup here, so an error can come only from the base class.
  record(fmt::format("global_shortcut unregister {}", shortcut.to_string()));
  return HeadlessShell::unregister_shortcut(shortcut);
}

std::expected<void, std::string> FakeShell::register_url_scheme(std::string_view scheme) {
  record(fmt::format("deep_link register {}", scheme));
  if (auto message = failure("deep_link.register")) return std::unexpected(*message);
  return HeadlessShell::register_url_scheme(scheme);
}

void FakeShell::on_deep_link(DeepLinkHandler handler) {
  record("deep_link listen");
  HeadlessShell::on_deep_link(std::move(handler));
}

std::expected<void, std::string> FakeShell::open_url(std::string_view url) {
  record(fmt::format("open_url {}", url));
  // The URL is in the record even when opening it fails.
  if (auto message = failure("open_url")) return std::unexpected(*message);
  return HeadlessShell::open_url(url);
}

std::expected<void, std::string> FakeShell::reveal_item_in_dir(const std::filesystem::path& path) {
  record(fmt::format("reveal {}", path.string()));
  if (auto message = failure("reveal")) return std::unexpected(*message);
  return HeadlessShell::reveal_item_in_dir(path);
}

int FakeShell::run() {
  record("run");
  const int code = HeadlessShell::run();
  // A run that ends without an exit request leaves only the "run" line; with one, a line such as
  // "exit 0" follows.
  if (exit_requested()) record(fmt::format("exit {}", code));
  return code;
}

void FakeShell::fail(std::string operation, std::string message) {
  std::lock_guard lock(records_mutex_);
  // An empty message removes the failure, so a failure cannot be set with an empty text. Setting
  // the same operation again replaces its message.
  if (message.empty()) {
    failures_.erase(operation);
  } else {
    failures_[std::move(operation)] = std::move(message);
  }
}

std::vector<std::string> FakeShell::calls() const {
  std::lock_guard lock(records_mutex_);
  return calls_;
}

std::vector<EmittedEvent> FakeShell::events() const {
  std::lock_guard lock(records_mutex_);
  return events_;
}

void FakeShell::clear_records() {
  std::lock_guard lock(records_mutex_);
  // Clears both records but keeps failures, queued dialog answers and the list of shown dialogs.
  calls_.clear();
  events_.clear();
}

InvokeResult FakeShell::invoke(std::string command, InvokePayload payload, std::string label) {
  // Shared between this call and the responder: a command that answers after the wait below has
  // given up still finds a live promise.
  auto promise = std::make_shared<std::promise<InvokeResult>>();
  auto answer = promise->get_future();
  // The command is copied while the payload and label are moved, because both error texts below
  // still need it.
  InvokeCall call{command, std::move(payload), std::move(label), handle(),
                  InvokeResponder([promise](InvokeResult result) { promise->set_value(std::move(result)); })};
  bool handled = false;
  {
    // The handler runs here as on the GTK thread of the real shell, which must not wait.
    const runtime::NoBlockingScope gtk_thread("GTK");
    // A missing handler counts the same as one that returns false. The scope ends right after this
    // line, so the wait below falls outside the no-blocking rule.
    handled = config_.invoke_handler && config_.invoke_handler(call);
  }
  // An unknown command is answered through the same responder, so the future becomes ready and the
  // wait returns at once.
  if (!handled) call.responder.respond(std::unexpected(command_not_found_error(command)));
  // A command that never answers would hang the test; a minute is far beyond any command's work.
  if (answer.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    return std::unexpected(fmt::format("command {} gave no answer", command));
  }
  return answer.get();
}

void FakeShell::request_close(std::string_view label) {
  auto target = window(label);
  // A label without a window is ignored: no record and no event.
  if (!target) return;
  record(fmt::format("window {} close_requested", label));
  WindowEvent event(WindowEventKind::close_requested, std::string(label));
  // The handler runs before the decision to close, so it can prevent the closing through the
  // event. Without a handler the window closes.
  if (config_.window_event_handler) config_.window_event_handler(handle(), *target, event);
  // When the handler prevents it, the record holds "close_requested" with no "destroyed" line
  // after it.
  if (!event.close_prevented()) window_closed(std::string(label));
}

void FakeShell::deliver_urls(const std::vector<std::string>& urls) { deliver_deep_links(urls); }

void FakeShell::set_startup_urls(std::vector<std::string> urls) {
  std::lock_guard lock(records_mutex_);
  startup_urls_ = std::move(urls);
}

std::expected<void, std::string> FakeShell::restart() {
  record("restart");
  // Nothing is restarted: the test sees the recorded line and either success or the chosen error.
  if (auto message = failure("restart")) return std::unexpected(*message);
  return {};
}

std::expected<std::vector<std::string>, std::string> FakeShell::startup_urls() {
  if (auto message = failure("deep_link.startup_urls")) return std::unexpected(*message);
  // The base class is asked only for its error. If it succeeds, its list is dropped and the URLs
  // set by the test are returned.
  if (auto none = HeadlessShell::startup_urls(); !none) return none;
  std::lock_guard lock(records_mutex_);
  return startup_urls_;
}

void FakeShell::second_instance(std::vector<std::string> args, std::filesystem::path cwd,
                                SecondStartAnswer answer) {
  // Without a registered handler the arguments and the answer callback are dropped, and nobody is
  // told.
  if (config_.on_second_instance)
    config_.on_second_instance(handle(), std::move(args), std::move(cwd), std::move(answer));
}

void FakeShell::shortcut_event(const Shortcut& shortcut, ShortcutState state) {
  std::optional<ShortcutHandler> handler;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called after it, so the handler can call shell methods that take
    // mutex_ without a deadlock.
    handler = shortcut_handler_;
  }
  // Two cases are skipped: no handler was set, or the one that was set is an empty function.
  if (handler && *handler) (*handler)(handle(), shortcut, state);
}

void FakeShell::tray_event(const TrayEvent& event) {
  TrayEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    // With no tray the handler stays empty and the event is dropped. The copy also keeps the
    // handler alive if the tray is replaced while it runs.
    if (tray_) handler = tray_->on_tray_event;
  }
  if (handler) handler(handle(), event);
}

void FakeShell::click_menu_item(std::string_view id) {
  MenuEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    // The id is passed on without checking that the menu has such an item.
    if (tray_) handler = tray_->on_menu_event;
  }
  if (handler) handler(handle(), id);
}

std::optional<TrayConfig> FakeShell::tray() const {
  std::lock_guard lock(mutex_);
  // The copy includes the tray's handlers, and later changes to the tray do not show in it.
  return tray_;
}

void FakeShell::queue_dialog_answer(FileDialogAnswer answer) {
  std::lock_guard lock(records_mutex_);
  dialog_answers_.push_back(std::move(answer));
}

std::vector<FakeShell::ShownDialog> FakeShell::dialogs() const {
  std::lock_guard lock(records_mutex_);
  return dialogs_;
}

FileDialogAnswer FakeShell::file_dialog(FileDialogKind kind, const FileDialogOptions& options) {
  // Must come before the lock below, because record locks the same mutex and would deadlock under
  // it.
  record(fmt::format("dialog {} {}", file_dialog_kind_name(kind), options.title));
  std::lock_guard lock(records_mutex_);
  dialogs_.push_back(ShownDialog{kind, options});
  // With no answer queued the dialog counts as cancelled at once, so a test does not hang on it.
  if (dialog_answers_.empty()) return FileDialogAnswer::cancelled();
  // Answers are used in the order they were queued, whatever the kind of dialog: after queueing A
  // and B, an open dialog gets A and a save dialog that follows gets B.
  FileDialogAnswer answer = std::move(dialog_answers_.front());
  dialog_answers_.pop_front();
  return answer;
}

FileDialogAnswer FakeShell::open_file_dialog(const FileDialogOptions& options) {
  return file_dialog(FileDialogKind::open, options);
}

FileDialogAnswer FakeShell::save_file_dialog(const FileDialogOptions& options) {
  return file_dialog(FileDialogKind::save, options);
}

bool FakeShell::exit_requested() const {
  std::lock_guard lock(mutex_);
  return exit_code_.has_value();
}

std::size_t FakeShell::run_main_thread_work() {
  std::size_t ran = 0;
  // The queue is asked again after each piece of work, so work queued by earlier work also runs in
  // this call and is counted. The loop ends when an empty function comes back.
  while (auto work = take_main_thread_work()) {
    work();
    ++ran;
  }
  return ran;
}

}  // namespace quillo::platform::fake
