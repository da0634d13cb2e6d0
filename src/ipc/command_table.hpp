#pragma once
// The table of native commands that the pages can call.
#include "ipc/dispatcher.hpp"

namespace quillo::ipc {

const CommandTable& command_table();

}  // namespace quillo::ipc
