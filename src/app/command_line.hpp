#pragma once
// The command line a person types: usage and version are answered before anything starts, and a
// command for the running instance is handed over and its outcome printed.
#include <optional>
#include <string>
#include <vector>

namespace quillo::app {

inline constexpr const char* usage_text =
    "Usage: quillovoice                    start Quillo Voice (a later start hands over to the running one)\n"
    "       quillovoice --invoke <command> [<arguments as a JSON object>]\n"
    "                                      run a command in the running Quillo Voice and print\n"
    "                                      \"done\" or its error (exit status 1 on an error)\n"
    "       quillovoice --help | --version\n"
    "\n"
    "Hold the dictation hotkey (Ctrl+Shift by default) and speak: the words are pasted into the\n"
    "application that has the focus.\n";

// The exit status and what to print for `args` (program path first), or nullopt to start the
// program. Only the first argument is read as --help, -h, --version or -V.
struct CommandLineAnswer {
  int status = 0;
  std::string out;
};
std::optional<CommandLineAnswer> answer_usage_or_version(const std::vector<std::string>& args);

// Answers the command line when it asks for usage, the version or a forwarded command: prints,
// and ends the process with its status. Returns when the program is to start.
void answer_command_line(const std::vector<std::string>& args);

}  // namespace quillo::app
