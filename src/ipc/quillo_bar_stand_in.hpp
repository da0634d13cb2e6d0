#pragma once
// Stand-ins of the Vezov window's show and hide commands until the windows subsystem brings its own:
// show_quillo_bar refuses without an access token, else creates the window when it is missing (at
// 120 x 80, placed by the placement stand-in) and shows it; hide_quillo_bar hides it when it exists
// and clears the Vezov flags. Both answer null.
#include <expected>
#include <string>

#include "platform/shell.hpp"
#include "runtime/runtime.hpp"

namespace quillo::ipc {

runtime::Task<std::expected<void, std::string>> show_quillo_bar(platform::AppHandle app);
void hide_quillo_bar(const platform::AppHandle& app);

}  // namespace quillo::ipc
