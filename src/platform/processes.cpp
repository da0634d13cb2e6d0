/*
 * Keeps the process-wide choice of process runner and PowerShell path, both replaceable while the
 * program runs.
 */
#include "platform/processes.hpp"

#include <mutex>

#include "platform/installed.hpp"
#include "quillo/build_config.hpp"

namespace quillo::platform {

namespace {
constinit Installed<Processes> installed_processes{make_system_processes};
std::mutex powershell_mutex;
std::filesystem::path installed_powershell = build::powershell_program;
}  // namespace

std::shared_ptr<Processes> processes() { return installed_processes.get(); }

void set_processes(std::shared_ptr<Processes> runner) { installed_processes.set(std::move(runner)); }

std::filesystem::path powershell_program() {
  std::lock_guard lock(powershell_mutex);
  // The copy is made while the lock is held, so a later set_powershell_program does not change a
  // path already handed out.
  return installed_powershell;
}

void set_powershell_program(std::filesystem::path program) {
  std::lock_guard lock(powershell_mutex);
  installed_powershell = std::move(program);
}

}  // namespace quillo::platform
