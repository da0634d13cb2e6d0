#pragma once
// Running other programs (PowerShell, the file manager, git) with arguments, an environment,
// standard input and a time-out. The arguments go to the program as a list, never through a
// command interpreter. Blocking: callers on the run time use runtime::spawn_blocking.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillo::platform {

struct ProcessRequest {
  // An absolute path, or a bare name looked up on the search path.
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  // Variables set for the child on top of this program's own environment (a name given here
  // replaces the inherited value).
  std::vector<std::pair<std::string, std::string>> environment;
  // Written to the child's standard input, which is then closed; none: standard input is closed
  // from the start (the child reads end of file).
  std::optional<std::string> stdin_text;
  // The child (and every process it started in its group) is killed when it runs longer; the
  // result then has timed_out set. None: wait for the end however long it takes.
  std::optional<std::chrono::milliseconds> timeout;
  // Create the process without a console window (desktop backends); no effect where programs
  // have no windows of their own.
  bool no_window = false;
};

struct ProcessResult {
  // The child's exit status; -1 when it was ended by a signal (a kill on time-out included).
  int exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;
};

class Processes {
 public:
  virtual ~Processes() = default;
  // Runs the program to its end (or its time-out) with standard output and standard error
  // collected. An error text when it cannot be started.
  virtual std::expected<ProcessResult, std::string> run(const ProcessRequest& request) = 0;
  // Starts the program and does not wait for it; its output goes nowhere.
  virtual std::expected<void, std::string> spawn_detached(const ProcessRequest& request) = 0;
};

// The process runner of the backend the build selected; defined once, by that backend.
std::shared_ptr<Processes> make_system_processes();
// The process runner of this machine (the system's unless one was installed).
std::shared_ptr<Processes> processes();
void set_processes(std::shared_ptr<Processes> runner);

// The PowerShell program that the Word automation runs: an absolute path fixed by the build
// (never looked up on the search path). Tests point it at a stand-in program.
std::filesystem::path powershell_program();
void set_powershell_program(std::filesystem::path program);

}  // namespace quillo::platform
