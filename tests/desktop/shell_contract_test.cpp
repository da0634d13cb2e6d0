// The shell contract for the desktop shell: GTK windows with their web views, on the display of
// the X server the test runs under.
#include "platform/shell_contract.hpp"

#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/paths.hpp"
#include "platform/webkitgtk/desktop_shell.hpp"

namespace quillo::platform::contract {
namespace {

// One folder for the whole run: the web views' processes write to it until the program ends.
const std::filesystem::path& run_folder() {
  static const std::filesystem::path root = [] {
    auto folder =
        std::filesystem::temp_directory_path() / ("quillo-desktop-shell-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "pages");
    std::ofstream(folder / "pages" / "index.html")
        << "<!doctype html><title>contract</title><p>contract</p>\n";
    set_folder_root_for_testing(folder / "home");
    std::atexit([] { std::filesystem::remove_all(run_folder()); });
    return folder;
  }();
  return root;
}

bool display_open() {
  static const bool open = webkitgtk::open_display();
  return open;
}

// Lets the main loop run what is queued, for a moment.
void pump() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct DesktopDriver {
  std::expected<std::shared_ptr<Shell>, std::string> build(ShellConfig config, ShellContext context) {
    if (!display_open()) return std::unexpected(std::string("no display opens"));
    auto shell =
        webkitgtk::DesktopShell::build(std::move(config), std::move(context),
                                       {.open_log_file = false, .pages_root = run_folder() / "pages"});
    if (!shell) return std::unexpected(shell.error());
    return *shell;
  }
  // The GTK side of a shell lives until the program ends: its windows close, the loop runs what
  // is left queued, and the shell is kept.
  void finish(const std::shared_ptr<Shell>& shell) {
    for (const std::string& label : shell->window_labels()) {
      if (auto window = shell->window(label)) (void)window->close();
    }
    pump();
    static auto* kept = new std::vector<std::shared_ptr<Shell>>();
    kept->push_back(shell);
  }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Desktop, ShellContract, DesktopDriver);

}  // namespace quillo::platform::contract
