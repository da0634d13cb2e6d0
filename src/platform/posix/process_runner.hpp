#pragma once
// The process runner of POSIX systems: posix_spawn with the arguments as a list (no shell), the
// child in a process group of its own so that a time-out kills everything it started.
#include <memory>

#include "platform/processes.hpp"

namespace quillo::platform::posix {

std::shared_ptr<Processes> make_process_runner();

}  // namespace quillo::platform::posix
