#pragma once
// Starting the running program again in place of its process.
#include <filesystem>
#include <functional>
#include <string>

namespace quillo::platform::posix {

// The program's file as its path reads now, from /proc/self/exe: after an update replaced the
// file, the path (not the old, deleted file that still runs) is what starts again.
std::filesystem::path own_program_path();

// Replaces this process by a fresh start of the program's file (own_program_path()) with the same
// arguments and environment (less the variables it set for itself: see own_environment.hpp),
// keeping its process id. Every descriptor above standard error is
// marked close-on-exec first, so the new start inherits none of them: the single-instance lock,
// the pages' server and the bus connections are released as at a normal end. `before_exec`, the
// program's end work, runs once the file is known to be a program, just before the exec.
//
// Returns only when the restart cannot happen, with the reason; the program then goes on (its
// descriptors are still open).
std::string exec_own_program(const std::function<void()>& before_exec);

}  // namespace quillo::platform::posix
