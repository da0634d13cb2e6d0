// The foreground-window query of a desktop without windows: there is never a foreground window,
// the pointer stands at the origin and the window functions answer nothing.
#include "platform/headless/foreground_stand_in.hpp"

#include <unistd.h>

namespace quillo::platform::headless {
namespace {

class ForegroundWindowStandIn final : public ForegroundWindow {
 public:
  std::expected<std::optional<ForegroundInfo>, std::string> current() override {
    return std::optional<ForegroundInfo>{};
  }
  std::expected<std::pair<std::int32_t, std::int32_t>, std::string> cursor_position() override {
    return std::pair<std::int32_t, std::int32_t>{0, 0};
  }
  std::uint32_t own_process_id() override { return static_cast<std::uint32_t>(::getpid()); }
};

}  // namespace

std::shared_ptr<ForegroundWindow> make_foreground_stand_in() {
  return std::make_shared<ForegroundWindowStandIn>();
}

}  // namespace quillo::platform::headless
