#include "windows/windows_stand_in.hpp"
#include "log/log.hpp"

namespace quillo::windows {

runtime::Task<void> update_check_task(platform::AppHandle) {
  log::info(log::target::lib, "Update checks are not built yet");
  co_return;
}

}  // namespace quillo::windows
