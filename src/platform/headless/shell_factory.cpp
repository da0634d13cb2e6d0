// The factory of the headless backend: every start gets the headless shell. A build without the
// desktop backend cannot honour QUILLOVOICE_SHELL=desktop and says so.
#include <cstdlib>
#include <string_view>

#include "platform/headless/headless_shell.hpp"

namespace quillo::platform {

std::expected<std::shared_ptr<Shell>, std::string> build_shell(ShellConfig config, ShellContext context) {
  const char* forced = std::getenv("QUILLOVOICE_SHELL");
  if (forced && std::string_view(forced) == "desktop") {
    return std::unexpected(
        std::string("QUILLOVOICE_SHELL is \"desktop\" but this build has no desktop shell"));
  }
  return headless::build_system_headless_shell(std::move(config), std::move(context));
}

}  // namespace quillo::platform
