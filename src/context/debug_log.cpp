// The accessibility debug log (one JSON line per event under the user profile) and the
// creation of the automation object that every read starts with.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "context/context.hpp"
#include "log/log.hpp"

namespace quillo::context {

void uia_debug_log(std::string_view message) {
  const char* profile = std::getenv("USERPROFILE");
  if (!profile || !*profile) return;
  const std::filesystem::path folder = std::filesystem::path(profile) / ".quillo";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const int fd = ::open((folder / "uia-debug.jsonl").c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long ts =
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  const std::string msg =
      nlohmann::json(std::string(message)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // One write per line, so that lines of two reads at once never mix inside a line.
  const std::string line = "{\"ts\":" + std::to_string(ts) + ",\"msg\":" + msg + "}\n";
  [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

platform::AxResult<std::unique_ptr<platform::Automation>> create_automation() {
  const auto backend = platform::accessibility();
  auto first = backend->create_automation(true);
  if (first) return first;
  // A thread already set up differently can still create the object without the set-up.
  auto second = backend->create_automation(false);
  if (second) {
    const std::string line =
        "UIAutomation::new() FAILED: " + first.error() + "; fallback CoCreateInstance() succeeded";
    uia_debug_log(line);
    log::debug("quillovoice_lib::context::windows", "{}", line);
    return second;
  }
  return std::unexpected(first.error() + "; fallback CoCreateInstance() failed: " + second.error());
}

}  // namespace quillo::context
