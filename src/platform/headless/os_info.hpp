#pragma once
#include "platform/shell_system.hpp"

namespace quillo::platform::headless {

// Operating-system information of the running kernel (uname): family "linux", the release's
// leading "major.minor.patch" numbers, the machine name as architecture.
OsInfo uname_os_info();

}  // namespace quillo::platform::headless
