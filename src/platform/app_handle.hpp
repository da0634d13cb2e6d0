#pragma once
// The app handle: a clone of the shell (platform/shell.hpp) that tasks, threads and callbacks hold
// to reach it. Headers that only pass the handle on include this; code that calls the shell
// includes platform/shell.hpp.
#include <memory>

namespace quillo::platform {

class Shell;
using AppHandle = std::shared_ptr<Shell>;

}  // namespace quillo::platform
