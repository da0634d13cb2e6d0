#pragma once
// The headless shell: a complete Shell without a display. Windows keep their size, position and
// visibility; the tray keeps its icon, tooltip and menu; shortcuts are registered; file dialogs
// answer cancelled (with a warning: they need the desktop window); the pages are served to a
// browser when the options ask for it; the event loop runs on the thread that calls run().
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/headless/page_server.hpp"
#include "platform/shell_core.hpp"

namespace quillo::platform::headless {

using HeadlessOptions = ShellOptions;

class HeadlessShell : public ShellCore {
 public:
  // Adds the services in the configuration's order, creates the declared windows, opens the log
  // file for the log service and serves the pages when the options ask for it.
  static std::expected<std::shared_ptr<HeadlessShell>, std::string> build(ShellConfig config,
                                                                          ShellContext context,
                                                                          HeadlessOptions options = {});
  HeadlessShell(ShellConfig config, ShellContext context, HeadlessOptions options);
  ~HeadlessShell() override;

  // Without a display no dialog can be shown: both answer cancelled, with a warning.
  FileDialogAnswer open_file_dialog(const FileDialogOptions& options) override;
  FileDialogAnswer save_file_dialog(const FileDialogOptions& options) override;

  int run() override;
  void exit(int code) override;
  void run_on_main_thread(std::function<void()> work) override;

 protected:
  // The core's start, then the pages' server.
  std::expected<void, std::string> start();
  std::shared_ptr<WindowCore> make_window(const WindowConfig& config) override;
  // The pages' server's connections of window `label`.
  void deliver_event(std::string_view label, std::string_view event, std::string_view payload_json) override;
  // The next piece of main-thread work, or none.
  std::function<void()> take_main_thread_work();

 private:
  // The pages' server and its address file; stop_pages() is safe to call more than once.
  void serve_pages();
  void stop_pages();
  std::string window_for_page(std::string_view page);

  // The main-thread queue, under the shell's lock.
  std::condition_variable wake_;
  std::deque<std::function<void()>> main_queue_;

  std::unique_ptr<PageServer> page_server_;
  std::filesystem::path pages_address_file_;
};

// The production headless shell of the program (single instance, URL scheme, opener, the pages'
// server); what build_shell() answers on a machine without a display.
std::expected<std::shared_ptr<Shell>, std::string> build_system_headless_shell(ShellConfig config,
                                                                               ShellContext context);

}  // namespace quillo::platform::headless
