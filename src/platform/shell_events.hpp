#pragma once
// Events with a text payload, for code that holds only the app handle (shell.hpp brings every
// service's header with it).
#include <string_view>

#include "platform/app_handle.hpp"

namespace quillo::platform {

// Sends `text` as the JSON string payload of `event` to every window. A failed send is logged at
// debug level by the shell and otherwise ignored.
void emit_text(const AppHandle& app, std::string_view event, std::string_view text);

}  // namespace quillo::platform
