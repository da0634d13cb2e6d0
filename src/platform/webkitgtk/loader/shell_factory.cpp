// The factory of the desktop backend: the desktop shell when a display is named and the desktop
// module (desktop_module.hpp) loads and opens it, else the headless shell. QUILLOVOICE_SHELL set
// to "desktop" or "headless" forces either.
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>

#include <fmt/core.h>

#include "log/log.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/posix/own_environment.hpp"
#include "platform/shell.hpp"
#include "platform/webkitgtk/desktop_module.hpp"

namespace quillo::platform {

namespace webkitgtk {
namespace {

bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

// The web engine's environment, set before the module's libraries start; its web and network
// processes inherit it, the other programs started do not. The windows are drawn without
// accelerated compositing, so the DMA-BUF renderer of composited pages is never set up (4 MB
// less in the program). The pages are a few small ones of the program's own: their scripts run
// in JavaScriptCore's interpreter, without its JIT compilers (8 MB less over the three processes).
void set_engine_environment() {
  posix::set_own_environment("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  posix::set_own_environment("JSC_useJIT", "false");
}

// The module in the program's folder, loaded once and never unloaded (GTK cannot be).
std::expected<const DesktopModule*, std::string> load_module() {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("the program's folder is unknown: {}", ec.message()));
  const std::string path = (program.parent_path() / desktop_module_file).string();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = dlerror();
    return std::unexpected(error ? std::string(error) : fmt::format("{} did not load", path));
  }
  auto entry = reinterpret_cast<DesktopModuleEntry>(dlsym(handle, desktop_module_entry));
  if (!entry) return std::unexpected(fmt::format("{} has no {}", path, desktop_module_entry));
  return entry();
}

std::mutex display_desktop_mutex;
std::shared_ptr<Desktop> display_desktop;  // under display_desktop_mutex

std::shared_ptr<Desktop> installed_display_desktop() {
  std::lock_guard lock(display_desktop_mutex);
  return display_desktop;
}

// The opened display's desktop once one is installed, else the headless one; looked up on every
// call, as the display may open after the program first asked for its desktop.
class SystemDesktop final : public Desktop {
 public:
  std::expected<std::vector<Monitor>, std::string> monitors() override {
    if (auto shown = installed_display_desktop()) return shown->monitors();
    return fallback_.monitors();
  }
  bool light_theme() override {
    if (auto shown = installed_display_desktop()) return shown->light_theme();
    return fallback_.light_theme();
  }

 private:
  SimulatedDesktop fallback_;
};

}  // namespace

void install_display_desktop(std::shared_ptr<Desktop> desktop) {
  std::lock_guard lock(display_desktop_mutex);
  display_desktop = std::move(desktop);
}

}  // namespace webkitgtk

std::expected<std::shared_ptr<Shell>, std::string> build_shell(ShellConfig config, ShellContext context) {
  const char* forced = std::getenv("QUILLOVOICE_SHELL");
  const std::string_view choice = forced ? forced : "";
  if (!choice.empty() && choice != "desktop" && choice != "headless") {
    return std::unexpected(
        fmt::format("QUILLOVOICE_SHELL must be \"desktop\" or \"headless\", not \"{}\"", choice));
  }
  if (choice != "headless" && webkitgtk::display_named()) {
    webkitgtk::set_engine_environment();
    auto module = webkitgtk::load_module();
    if (!module) {
      if (choice == "desktop")
        return std::unexpected(fmt::format(
            "QUILLOVOICE_SHELL is \"desktop\" but the desktop shell did not load: {}", module.error()));
      log::error(log::target::lib, "The desktop shell did not load, the pages are served instead: {}",
                 module.error());
    } else if ((*module)->open_display()) {
      return (*module)->build_shell(std::move(config), std::move(context));
    }
  }
  if (choice == "desktop")
    return std::unexpected(std::string("QUILLOVOICE_SHELL is \"desktop\" but no display opens"));
  return headless::build_system_headless_shell(std::move(config), std::move(context));
}

std::shared_ptr<Desktop> make_system_desktop() { return std::make_shared<webkitgtk::SystemDesktop>(); }

}  // namespace quillo::platform
