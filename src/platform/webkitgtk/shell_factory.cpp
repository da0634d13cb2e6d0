// The desktop module's entry point (desktop_module.hpp): the display, and the desktop shell of the
// program's own run.
#include "platform/webkitgtk/desktop_module.hpp"
#include "platform/webkitgtk/desktop_shell.hpp"

namespace {

using namespace quillo::platform;

std::expected<std::shared_ptr<Shell>, std::string> build_desktop_shell(ShellConfig config,
                                                                       ShellContext context) {
  auto shell =
      webkitgtk::DesktopShell::build(std::move(config), std::move(context), {.system_desktop = true});
  if (!shell) return std::unexpected(shell.error());
  return *shell;
}

}  // namespace

extern "C" const webkitgtk::DesktopModule* quillo_desktop_module() {
  static constexpr webkitgtk::DesktopModule module{webkitgtk::open_display, build_desktop_shell};
  return &module;
}
