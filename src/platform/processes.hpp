#pragma once
// Running other programs (PowerShell, the file manager, git) with arguments, standard input and a
// time-out. The arguments go to the program as a list, never through a command interpreter.
// Blocking: callers on the run time use runtime::spawn_blocking.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillo::platform {

struct ProcessRequest {
  std::string program;  // a path, or a name looked up on the search path
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::string> stdin_text;
  std::optional<std::chrono::milliseconds> timeout;  // the process is killed when it runs longer
  bool hide_window = true;
};

struct ProcessResult {
  int exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;
};

class Processes {
 public:
  virtual ~Processes() = default;
  // Runs the program to its end (or its time-out). An error when it cannot be started.
  virtual std::expected<ProcessResult, std::string> run(const ProcessRequest& request) = 0;
  // Starts the program and does not wait for it.
  virtual std::expected<void, std::string> spawn_detached(const ProcessRequest& request) = 0;
};

}  // namespace quillo::platform
