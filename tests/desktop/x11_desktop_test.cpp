// The desktop contract on X11: GDK's monitors and GSettings' colour scheme, and the foreground
// window and the pointer through Xlib, under Xvfb with a window manager (with-xvfb.sh --wm). The
// other program is desktop_probe; the pointer moves with xdotool; the colour scheme is written to
// the key file that GSettings reads here (GSETTINGS_BACKEND=keyfile, set by the test's entry).
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/desktop_contract.hpp"
#include "platform/webkitgtk/desktop_shell.hpp"
#include "support/eventually.hpp"

extern char** environ;

namespace quillo::platform::contract {
namespace {

// A desktop_probe window: its process and the writing end of its standard input, whose closing
// ends the window.
struct ProbeWindow {
  pid_t pid = 0;
  int input = -1;
};

// Starts desktop_probe's window with `args` after "window" and waits for it to be on screen.
ProbeWindow start_probe(std::vector<std::string> args) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string probe = QUILLO_DESKTOP_PROBE;
  std::string verb = "window";
  args.insert(args.begin(), {probe, verb});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return {};
  }
  // Its first line says it is on screen.
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') {
  }
  ::close(out[0]);
  return {pid, in[1]};
}

void stop_probe(ProbeWindow& window) {
  if (window.pid <= 0) return;
  ::close(window.input);
  int status = 0;
  waitpid(window.pid, &status, 0);
  window = {};
}

std::string geometry(int width, int height, int x, int y) {
  return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
         std::to_string(y);
}

class X11Driver {
 public:
  X11Driver() {
    EXPECT_TRUE(webkitgtk::open_display());
    desktop_ = make_system_desktop();
    foreground_ = make_system_foreground_window();
  }
  ~X11Driver() { close_window(); }

  Desktop& desktop() { return *desktop_; }
  ForegroundWindow& foreground() { return *foreground_; }

  void move_pointer(int x, int y) { run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}); }

  std::uint32_t open_window(const std::string& title, ScreenRect rect, bool fullscreen) {
    close_window();
    std::vector<std::string> args{
        title, geometry(rect.right - rect.left, rect.bottom - rect.top, rect.left, rect.top), "336699"};
    if (fullscreen) args.push_back("fullscreen");
    window_ = start_probe(std::move(args));
    return static_cast<std::uint32_t>(window_.pid);
  }

  void close_window() { stop_probe(window_); }

  void set_light_scheme(bool light) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(config, nullptr);
    const std::filesystem::path folder = std::filesystem::path(config) / "glib-2.0" / "settings";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "keyfile") << "[org/gnome/desktop/interface]\ncolor-scheme='"
                                      << (light ? "prefer-light" : "prefer-dark") << "'\n";
  }

  // The main context's pending work is done before each check.
  bool eventually(const std::function<bool()>& check) {
    const auto pumped = [&] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      return check();
    };
    return quillo::test::eventually(pumped, std::chrono::seconds(10), std::chrono::milliseconds(50));
  }

 private:
  static void run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return;
    int status = 0;
    waitpid(pid, &status, 0);
  }

  std::shared_ptr<Desktop> desktop_;
  std::shared_ptr<ForegroundWindow> foreground_;
  ProbeWindow window_;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(X11, DesktopContract, X11Driver);

// What the X11 desktop reads beyond the contract: the work area the window manager leaves beside a
// dock, at the scale of the monitor.
TEST(X11Desktop, WorkAreaLeavesOutADock) {
  X11Driver driver;
  ASSERT_TRUE(driver.eventually([&] { return driver.desktop().monitors().has_value(); }));
  const Monitor before = *monitor_at(driver.desktop().monitors().value(), 0, 0);
  EXPECT_EQ(before.scale, 1.0);
  ProbeWindow dock = start_probe(
      {"Dock", geometry(before.rect.right, 40, 0, before.rect.bottom - 40), "202020", "dock-bottom"});
  ASSERT_GT(dock.pid, 0);
  EXPECT_TRUE(driver.eventually([&] {
    const auto m = monitor_at(driver.desktop().monitors().value(), 0, 0);
    return m && m->work_area && *m->work_area == ScreenRect{0, 0, before.rect.right, before.rect.bottom - 40};
  }));
  stop_probe(dock);
}

}  // namespace quillo::platform::contract
