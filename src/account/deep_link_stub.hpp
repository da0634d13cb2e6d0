#pragma once
// Stand-in for the handling of the program's deep links ("quillovoice://..."): it logs the link
// without its query (which carries the one-time sign-in code). The browser sign-in comes with the
// account subsystem.
#include <string>

#include "platform/shell.hpp"
#include "runtime/runtime.hpp"

namespace quillo::account {

runtime::Task<void> handle_deep_link(platform::AppHandle app, std::string url);

}  // namespace quillo::account
