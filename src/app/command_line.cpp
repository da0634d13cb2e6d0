/*
 * Deals with command lines that need no start of the program. answer_without_starting only
 * decides, returning texts and an exit status or nothing; answer_command_line prints that answer,
 * or else offers the arguments to the running instance. It ends the process once there is a status
 * and returns only when start-up should go on, so it belongs before that start-up.
 */
#include "app/command_line.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "app/forwarded_command.hpp"
#include "app/url_scheme.hpp"
#include "log/log.hpp"
#include "quillo/build_config.hpp"

namespace quillo::app {

std::string usage_text() {
  // The two placeholders are in the last line; any other brace added to this text must be doubled
  // for fmt.
  return fmt::format(
      "Usage: quillovoice                    start Quillo Voice (a later start hands over to the running "
      "one)\n"
      "       quillovoice --invoke <command> [<arguments as a JSON object>]\n"
      "                                      run a command in the running Quillo Voice and print\n"
      "                                      \"done\" or its error (exit status 1 on an error)\n"
      "       quillovoice --invoke           list the commands --invoke runs\n"
      "       quillovoice --help | --version\n"
      "\n"
      "Hold the dictation hotkey (Ctrl+Shift by default) and speak: the words are pasted into the\n"
      "application that has the focus.\n"
      "\n"
      "Environment:\n"
      "  QUILLOVOICE_API_URL           the web service's API base URL (for example a local\n"
      "                                build/dev-services)\n"
      "  QUILLOVOICE_SHELL             \"desktop\" or \"headless\": the pages in desktop windows, or\n"
      "                                served to a browser (the default follows DISPLAY)\n"
      "  the updater's test settings   its manifest address and key (see the README; read only\n"
      "                                by Debug and RelWithDebInfo builds, named nowhere else)\n"
      "\n"
      "The log is \"$XDG_DATA_HOME/{}/logs/{}\" ($XDG_DATA_HOME is ~/.local/share when unset).\n",
      build::app_identifier, log::log_file_name);
}

std::optional<CommandLineAnswer> answer_without_starting(const std::vector<std::string>& args,
                                                         const std::vector<std::string>& command_names) {
  // The first entry is the program's own name, so a single one means a plain start.
  if (args.size() < 2) return std::nullopt;
  // Options count only in first place: after a deep link, --help is reported as an unknown option.
  const std::string& first = args[1];
  if (first == "--help" || first == "-h") return CommandLineAnswer{0, usage_text(), {}};
  if (first == "--version" || first == "-V")
    return CommandLineAnswer{0, fmt::format("Quillo Voice {}\n", build::version), {}};
  if (first == "--invoke") {
    if (args.size() > 2) return std::nullopt;  // handed to the running instance
    std::string list;
    for (const std::string& name : command_names) list += name + "\n";
    return CommandLineAnswer{0, std::move(list), {}};
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Deep links are passed over wherever they stand; the first other argument gives status 2, and
    // if there is none, start-up goes on.
    if (args[i].starts_with(deep_link_prefix)) continue;
    const bool option = args[i].starts_with('-');
    return CommandLineAnswer{2,
                             {},
                             fmt::format("quillovoice: {} '{}'\nTry 'quillovoice --help' for the options.\n",
                                         option ? "unknown option" : "unexpected argument", args[i])};
  }
  return std::nullopt;
}

void answer_command_line(const std::vector<std::string>& args,
                         const std::vector<std::string>& command_names) {
  std::optional<int> status;
  if (auto answer = answer_without_starting(args, command_names)) {
    std::fputs(answer->out.c_str(), stdout);
    std::fputs(answer->err.c_str(), stderr);
    status = answer->status;
  } else {
    // Asked on every start not answered above; an empty result lets the caller carry on.
    status = forward_invoke_to_running_instance(args);
  }
  if (!status) return;
  // _Exit runs no exit handlers or static destructors and may leave buffered output unwritten, so
  // both streams are flushed first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(*status);
}

}  // namespace quillo::app
