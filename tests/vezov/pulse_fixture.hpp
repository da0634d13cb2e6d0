#pragma once
// The shared state and a fake shell over the program's command table (ipc/ipc_fixture.hpp), with a
// simulated desktop (one monitor, 1920 x 1080, its work area 1920 x 1040 at the origin, scale 1)
// and a simulated foreground window installed for the test, and a signed-in user.
#include <memory>

#include "ipc/ipc_fixture.hpp"
#include "json/json.hpp"
#include "platform/desktop.hpp"
#include "platform/fake/fake_foreground.hpp"
#include "vezov/pulse.hpp"

namespace quillo::vezov {

class PulseTest : public ipc::IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    desktop_->set_monitors({monitor(1.0)});
    platform::set_desktop(desktop_);
    platform::set_foreground_window(foreground_);
    state_->account.replace_jwt("access-token", app::SpeechTokenCache::keep);
    build_shell({platform::WindowConfig{.label = "main"}});
    if (shell_) shell_->clear_records();
  }
  void TearDown() override {
    platform::set_desktop(nullptr);
    platform::set_foreground_window(nullptr);
    IpcTest::TearDown();
  }

  // The 1920 x 1080 monitor at the origin whose bottom 40 pixels are a task bar.
  static platform::Monitor monitor(double scale) {
    return platform::Monitor{{0, 0, 1920, 1080}, platform::ScreenRect{0, 0, 1920, 1040}, scale};
  }

  platform::InvokeResult invoke(std::string command, std::string_view payload = "{}") {
    return shell_->invoke(std::move(command), json::parse_strict_ordered(payload).value(), "main");
  }

  std::shared_ptr<platform::fake::FakeWindow> bar() {
    return std::dynamic_pointer_cast<platform::fake::FakeWindow>(shell_->window(pulse_label));
  }

  std::shared_ptr<platform::SimulatedDesktop> desktop_ = std::make_shared<platform::SimulatedDesktop>();
  std::shared_ptr<platform::fake::FakeForegroundWindow> foreground_ =
      std::make_shared<platform::fake::FakeForegroundWindow>();
  const platform::InvokeResult null_{json::OrderedJson(nullptr)};
};

}  // namespace quillo::vezov
