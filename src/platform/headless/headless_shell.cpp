/*
 * Runs a shell without a display: build() constructs and starts it, run() then works through a
 * queue of main-thread work until an exit code is set and the queue is empty. Calls from served
 * pages arrive through the page server's handlers, which put them on that same queue, and events
 * go back to the pages through deliver_event(). The queue, the exit code and the map of windows to
 * pages share the shell's mutex, which is not held while a piece of work runs.
 */
#include "platform/headless/headless_shell.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "log/log.hpp"
#include "platform/paths.hpp"
#include "platform/shell_commands.hpp"

namespace quillo::platform::headless {

HeadlessShell::HeadlessShell(ShellConfig config, ShellContext context, HeadlessOptions options)
    : ShellCore(std::move(config), std::move(context), std::move(options)) {}

// The server's window_for_page handler holds a plain this, so the server is stopped here while the
// shell's members still exist. This also removes the address file when run() was never called.
HeadlessShell::~HeadlessShell() { stop_pages(); }

std::expected<std::shared_ptr<HeadlessShell>, std::string> HeadlessShell::build(ShellConfig config,
                                                                                ShellContext context,
                                                                                HeadlessOptions options) {
  // The shell must already be owned by a shared_ptr when start() runs: serve_pages() takes
  // weak_from_this(), which would be empty inside the constructor.
  auto shell = std::make_shared<HeadlessShell>(std::move(config), std::move(context), std::move(options));
  if (auto started = shell->start(); !started) return std::unexpected(started.error());
  return shell;
}

std::expected<void, std::string> HeadlessShell::start() {
  if (auto started = ShellCore::start(); !started) return started;
  // Trouble with serving the pages is only logged, so the shell still starts without them.
  if (options_.serve_pages) serve_pages();
  return {};
}

std::shared_ptr<WindowCore> HeadlessShell::make_window(const WindowConfig& config) {
  return std::make_shared<WindowCore>(*this, config);
}

void HeadlessShell::deliver_event(std::string_view label, std::string_view event,
                                  std::string_view payload_json) {
  // Without a page server the event is dropped.
  if (page_server_) page_server_->send_event(label, event, payload_json);
}

FileDialogAnswer HeadlessShell::open_file_dialog(const FileDialogOptions&) {
  log::warn(log::target::lib, "File dialogs need the desktop window");
  return FileDialogAnswer::cancelled();
}

FileDialogAnswer HeadlessShell::save_file_dialog(const FileDialogOptions&) {
  log::warn(log::target::lib, "File dialogs need the desktop window");
  return FileDialogAnswer::cancelled();
}

// ---- the pages ----------------------------------------------------------------------------------

namespace {

// Writes the address beside its final name with mode 0600 from the start, then renames it in.
std::expected<void, std::string> write_private_file(const std::filesystem::path& target,
                                                    std::string_view text) {
  // The partial file lies in the target's own folder, so the rename stays within one file system.
  // One left over from an earlier run is unlinked first, because O_EXCL refuses a name that
  // exists.
  const std::filesystem::path partial = target.string() + ".partial";
  ::unlink(partial.c_str());
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(fmt::format("cannot create {}: {}", partial.string(), std::strerror(errno)));
  // A short write counts as a failure. The descriptor is closed before either result is tested, so
  // no path leaks it.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(partial.c_str(), target.c_str()) != 0) {
    // Copied before the unlink, which can change errno.
    const std::string reason = std::strerror(errno);
    ::unlink(partial.c_str());
    return std::unexpected(fmt::format("cannot write {}: {}", target.string(), reason));
  }
  return {};
}

}  // namespace

// Looks for a window that shows the page now, then falls back to the page's name without its
// ending: "settings.html" gives "settings". It takes the shell's mutex, so it must not be called
// with that lock held.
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
  const std::filesystem::path root = pages_root();
  // The shell owns the server and the server keeps these handlers, so a shared pointer in them
  // would form a cycle and the shell would never be destroyed.
  std::weak_ptr<Shell> weak = weak_from_this();
  BridgeHandler handler;
  handler.window_for_page = [this](std::string_view page) { return window_for_page(page); };
  // Calls from the pages are delivered on the main thread, like every other piece of main-thread work.
  handler.invoke = [weak](std::string label, std::string command, json::OrderedJson args,
                          std::function<void(InvokeResult)> respond) {
    auto shell = std::static_pointer_cast<HeadlessShell>(weak.lock());
    if (!shell) return;
    // The queued work holds a weak pointer too, since the queue is a member of the shell and a
    // shared one would let the shell keep itself alive.
    shell->run_on_main_thread([weak, label = std::move(label), command = std::move(command),
                               args = std::move(args), respond = std::move(respond)]() mutable {
      auto app = std::static_pointer_cast<HeadlessShell>(weak.lock());
      if (!app) return;
      InvokeCall call{command, std::move(args), std::move(label), app->handle(), InvokeResponder(respond)};
      app->dispatch_invoke(call);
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
          // Looked up when the work runs, not when it is queued, so a window that went away in
          // between is answered with an error.
          auto target = app->window(label);
          if (!target) {
            respond(std::unexpected(window_not_found_error(label)));
            return;
          }
          // Only "hide" is told apart; every other operation name minimizes the window.
          auto done = operation == "hide" ? target->hide() : target->minimize();
          respond(done ? InvokeResult(json::OrderedJson()) : InvokeResult(std::unexpected(done.error())));
        });
  };
  auto server =
      PageServer::start(PageServerConfig{root, context_.content_security_policy, context_.version,
                                         options_.page_test, context_.withheld_pages, context_.site_url},
                        std::move(handler));
  if (!server) {
    log::error(log::target::lib, "The pages cannot be served: {}", server.error());
    return;
  }
  // From here on a failure leaves the server running, only without an address file.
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
  // Set only after the write succeeded, so stop_pages() removes nothing when no address was
  // written.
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
    // The empty path makes a second call, such as the destructor's after run(), skip the removal.
    pages_address_file_.clear();
  }
}

int HeadlessShell::run() {
  if (!run_setup()) {
    stop_pages();
    return 1;
  }
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return exit_code_.has_value() || !main_queue_.empty(); });
    // Work goes before the exit code, so everything queued before the exit still runs, and work
    // that queues more work delays the return.
    if (!main_queue_.empty()) {
      auto work = std::move(main_queue_.front());
      main_queue_.pop_front();
      // The work may call run_on_main_thread(), which takes the same non-recursive mutex; holding
      // it here would deadlock.
      lock.unlock();
      work();
      lock.lock();
      continue;
    }
    const int code = *exit_code_;
    // Released before stopping the server, because a page request may be waiting for this mutex in
    // window_for_page().
    lock.unlock();
    stop_pages();
    return code;
  }
}

// Does not stop the loop by itself: the notification wakes run(), which returns after it has
// emptied the queue.
void HeadlessShell::exit(int code) {
  request_exit(code);
  wake_.notify_all();
}

void HeadlessShell::run_on_main_thread(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    main_queue_.push_back(std::move(work));
  }
  wake_.notify_all();
}

// Takes one piece without waiting, unlike run(), and leaves it to the caller to run it after the
// lock is released. An empty queue gives an empty function.
std::function<void()> HeadlessShell::take_main_thread_work() {
  std::lock_guard lock(mutex_);
  if (main_queue_.empty()) return nullptr;
  auto work = std::move(main_queue_.front());
  main_queue_.pop_front();
  return work;
}

// The shell of a machine without a display: the program's own single instance, URL scheme and
// opener, and the pages served to a browser.
std::expected<std::shared_ptr<Shell>, std::string> build_system_headless_shell(ShellConfig config,
                                                                               ShellContext context) {
  return HeadlessShell::build(std::move(config), std::move(context),
                              {.system_desktop = true, .serve_pages = true});
}

}  // namespace quillo::platform::headless
