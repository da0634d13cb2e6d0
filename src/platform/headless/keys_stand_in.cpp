// Stand-in of the key simulator where this build has no input backend: no session opens, so a
// paste or a simulated shortcut fails with a clear error instead of pretending to type.
#include "platform/headless/input_stand_ins.hpp"

namespace quillo::platform::headless {
namespace {

class KeySimulatorStandIn final : public KeySimulator {
 public:
  std::string name() const override { return "headless-keys"; }
  std::expected<std::unique_ptr<KeySession>, std::string> open_session() override {
    return std::unexpected("no keyboard input simulator on this desktop");
  }
  bool is_key_down(VirtualKey) override { return false; }
};

}  // namespace

std::shared_ptr<KeySimulator> make_key_simulator_stand_in() {
  return std::make_shared<KeySimulatorStandIn>();
}

}  // namespace quillo::platform::headless
