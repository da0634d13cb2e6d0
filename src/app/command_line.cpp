#include "app/command_line.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "app/forwarded_command.hpp"
#include "quillo/build_config.hpp"

namespace quillo::app {

std::optional<CommandLineAnswer> answer_usage_or_version(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  const std::string& first = args[1];
  if (first == "--help" || first == "-h") return CommandLineAnswer{0, usage_text};
  if (first == "--version" || first == "-V")
    return CommandLineAnswer{0, fmt::format("Quillo Voice {}\n", build::version)};
  return std::nullopt;
}

void answer_command_line(const std::vector<std::string>& args) {
  std::optional<int> status;
  if (auto answer = answer_usage_or_version(args)) {
    std::fputs(answer->out.c_str(), stdout);
    status = answer->status;
  } else {
    status = forward_invoke_to_running_instance(args);
  }
  if (!status) return;
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(*status);
}

}  // namespace quillo::app
