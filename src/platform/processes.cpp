#include "platform/processes.hpp"

#include <mutex>

#include "quillo/build_config.hpp"

namespace quillo::platform {

namespace {
std::mutex processes_mutex;
std::shared_ptr<Processes> installed_processes;
std::filesystem::path installed_powershell = build::powershell_program;
}  // namespace

std::shared_ptr<Processes> processes() {
  std::lock_guard lock(processes_mutex);
  if (!installed_processes) installed_processes = make_system_processes();
  return installed_processes;
}

void set_processes(std::shared_ptr<Processes> runner) {
  std::lock_guard lock(processes_mutex);
  installed_processes = std::move(runner);
}

std::filesystem::path powershell_program() {
  std::lock_guard lock(processes_mutex);
  return installed_powershell;
}

void set_powershell_program(std::filesystem::path program) {
  std::lock_guard lock(processes_mutex);
  installed_powershell = std::move(program);
}

}  // namespace quillo::platform
