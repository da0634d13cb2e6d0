/*
 * Routes foreground queries through one replaceable, program-wide slot.
 */
#include "platform/foreground.hpp"

#include "platform/installed.hpp"

namespace quillo::platform {

namespace {
// constinit sets the slot up before dynamic initialisation, so other static objects may already
// use it.
constinit Installed<ForegroundWindow> installed_foreground{make_system_foreground_window};
}  // namespace

std::shared_ptr<ForegroundWindow> foreground_window() { return installed_foreground.get(); }

void set_foreground_window(std::shared_ptr<ForegroundWindow> window) {
  installed_foreground.set(std::move(window));
}

}  // namespace quillo::platform
