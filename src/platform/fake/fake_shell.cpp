#include "platform/fake/fake_shell.hpp"

#include <chrono>
#include <future>

#include <fmt/core.h>

#include "json/json.hpp"

namespace quillo::platform::fake {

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

FakeShell::FakeShell(ShellConfig config, ShellContext context, FakeShellOptions options)
    : HeadlessShell(std::move(config), std::move(context),
                    headless::HeadlessOptions{.create_declared_windows = options.create_declared_windows,
                                              .open_log_file = options.open_log_file,
                                              .serve_pages = options.serve_pages,
                                              .pages_root = options.pages_root,
                                              .page_test = options.serve_pages}) {
  for (auto& [operation, message] : options.failures) failures_[operation] = message;
}

std::expected<std::shared_ptr<FakeShell>, std::string> FakeShell::build(ShellConfig config,
                                                                        ShellContext context,
                                                                        FakeShellOptions options) {
  auto shell = std::make_shared<FakeShell>(std::move(config), std::move(context), std::move(options));
  if (auto started = shell->start(); !started) return std::unexpected(started.error());
  return shell;
}

void FakeShell::record(std::string line) {
  std::lock_guard lock(records_mutex_);
  calls_.push_back(std::move(line));
}

void FakeShell::emitted(std::string_view target, std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(records_mutex_);
  events_.push_back(EmittedEvent{std::string(target), std::string(event), std::string(payload_json)});
}

std::optional<std::string> FakeShell::failure(std::string_view operation) const {
  std::lock_guard lock(records_mutex_);
  auto found = failures_.find(operation);
  if (found == failures_.end()) return std::nullopt;
  return found->second;
}

std::shared_ptr<headless::HeadlessWindow> FakeShell::make_window(const WindowConfig& config) {
  return std::make_shared<FakeWindow>(*this, config);
}

void FakeShell::fail(std::string operation, std::string message) {
  std::lock_guard lock(records_mutex_);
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
  calls_.clear();
  events_.clear();
}

InvokeResult FakeShell::invoke(std::string command, InvokePayload payload, std::string label) {
  auto promise = std::make_shared<std::promise<InvokeResult>>();
  auto answer = promise->get_future();
  InvokeCall call{command, std::move(payload), std::move(label), handle(),
                  InvokeResponder([promise](InvokeResult result) { promise->set_value(std::move(result)); })};
  const bool handled = config_.invoke_handler && config_.invoke_handler(call);
  if (!handled) call.responder.respond(std::unexpected(command_not_found_error(command)));
  // A command that never answers would hang the test; a minute is far beyond any command's work.
  if (answer.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    return std::unexpected(fmt::format("command {} gave no answer", command));
  }
  return answer.get();
}

void FakeShell::request_close(std::string_view label) {
  auto target = window(label);
  if (!target) return;
  record(fmt::format("window {} close_requested", label));
  WindowEvent event(WindowEventKind::close_requested, std::string(label));
  if (config_.window_event_handler) config_.window_event_handler(handle(), *target, event);
  if (!event.close_prevented()) window_closed(std::string(label));
}

void FakeShell::deliver_urls(const std::vector<std::string>& urls) { deliver_deep_links(urls); }

void FakeShell::set_startup_urls(std::vector<std::string> urls) {
  std::lock_guard lock(records_mutex_);
  startup_urls_ = std::move(urls);
}

std::expected<void, std::string> FakeShell::restart() {
  record("restart");
  if (auto message = failure("restart")) return std::unexpected(*message);
  return {};
}

std::expected<std::vector<std::string>, std::string> FakeShell::startup_urls() {
  if (auto none = HeadlessShell::startup_urls(); !none) return none;
  std::lock_guard lock(records_mutex_);
  return startup_urls_;
}

void FakeShell::second_instance(std::vector<std::string> args, std::filesystem::path cwd,
                                SecondStartAnswer answer) {
  if (config_.on_second_instance)
    config_.on_second_instance(handle(), std::move(args), std::move(cwd), std::move(answer));
}

void FakeShell::shortcut_event(const Shortcut& shortcut, ShortcutState state) {
  std::optional<ShortcutHandler> handler;
  {
    std::lock_guard lock(mutex_);
    handler = shortcut_handler_;
  }
  if (handler && *handler) (*handler)(handle(), shortcut, state);
}

void FakeShell::tray_event(const TrayEvent& event) {
  TrayEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (tray_) handler = tray_->on_tray_event;
  }
  if (handler) handler(handle(), event);
}

void FakeShell::click_menu_item(std::string_view id) {
  MenuEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (tray_) handler = tray_->on_menu_event;
  }
  if (handler) handler(handle(), id);
}

std::optional<TrayConfig> FakeShell::tray() const {
  std::lock_guard lock(mutex_);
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
  record(fmt::format("dialog {} {}", file_dialog_kind_name(kind), options.title));
  std::lock_guard lock(records_mutex_);
  dialogs_.push_back(ShownDialog{kind, options});
  if (dialog_answers_.empty()) return FileDialogAnswer::cancelled();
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

}  // namespace quillo::platform::fake
