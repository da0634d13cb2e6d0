#pragma once
// The command line a person types: usage, the version and the list of commands are answered
// before anything starts, a command for the running instance is handed over and its outcome
// printed, and anything else but the program's own links is refused.
#include <optional>
#include <string>
#include <vector>

namespace quillo::app {

// What --help prints.
std::string usage_text();

// The exit status and what to print on standard output and standard error for `args` (program
// path first), or nullopt to start the program or hand a command over. Only the first argument is
// read as --help, -h, --version, -V or --invoke; "--invoke" alone lists `command_names`. Every
// other argument must be a link of the program's scheme (the desktop opens those with it); an
// unknown option or argument ends with status 2.
struct CommandLineAnswer {
  int status = 0;
  std::string out;
  std::string err;
};
std::optional<CommandLineAnswer> answer_without_starting(const std::vector<std::string>& args,
                                                         const std::vector<std::string>& command_names);

// Answers the command line when it asks for usage, the version, the commands or a forwarded
// command, or holds an unknown option: prints, and ends the process with its status. Returns
// when the program is to start.
void answer_command_line(const std::vector<std::string>& args, const std::vector<std::string>& command_names);

}  // namespace quillo::app
