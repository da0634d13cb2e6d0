#pragma once
// Work that must happen when the program ends, before the process goes (the program ends without
// unwinding its objects): a backend registers it, the end of run() calls it.
#include <functional>

namespace quillo::platform {

void at_program_end(std::function<void()> work);
// Runs the registered work once, in registration order.
void run_program_end();

}  // namespace quillo::platform
