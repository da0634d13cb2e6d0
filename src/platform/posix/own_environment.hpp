#pragma once
// Variables the program sets in its own environment for libraries it runs and the helper
// processes those start (the desktop shell's web engine), which the other programs it starts do
// not inherit.
#include <string>
#include <vector>

namespace quillo::platform::posix {

// Sets `name` to `value` unless the environment already holds `name` (a value the user gave
// stands, and stays in what other programs inherit). Called at the start, before the libraries
// that read the variable run.
void set_own_environment(const std::string& name, const std::string& value);

// The program's environment as "NAME=value" items without the variables set_own_environment set:
// the environment of the programs it starts, itself again included (which sets them anew).
std::vector<std::string> inherited_environment();

}  // namespace quillo::platform::posix
