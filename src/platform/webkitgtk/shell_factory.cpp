// The factory of the desktop backend: the desktop shell when a display opens, else the headless
// shell. QUILLOVOICE_SHELL set to "desktop" or "headless" forces either.
#include <cstdlib>

#include <fmt/core.h>

#include "platform/webkitgtk/desktop_shell.hpp"

namespace quillo::platform {

std::expected<std::shared_ptr<Shell>, std::string> build_shell(ShellConfig config, ShellContext context) {
  const char* forced = std::getenv("QUILLOVOICE_SHELL");
  const std::string_view choice = forced ? forced : "";
  if (!choice.empty() && choice != "desktop" && choice != "headless") {
    return std::unexpected(
        fmt::format("QUILLOVOICE_SHELL must be \"desktop\" or \"headless\", not \"{}\"", choice));
  }
  if (choice != "headless" && webkitgtk::open_display()) {
    auto shell =
        webkitgtk::DesktopShell::build(std::move(config), std::move(context), {.system_desktop = true});
    if (!shell) return std::unexpected(shell.error());
    return *shell;
  }
  if (choice == "desktop")
    return std::unexpected(std::string("QUILLOVOICE_SHELL is \"desktop\" but no display opens"));
  return headless::build_system_headless_shell(std::move(config), std::move(context));
}

}  // namespace quillo::platform
