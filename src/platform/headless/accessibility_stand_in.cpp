/*
 * Supplies a backend whose create_automation() answers with an error rather than a null pointer,
 * whichever flag is passed, so callers take their failure path.
 */
#include "platform/headless/accessibility_stand_in.hpp"

namespace quillo::platform::headless {
namespace {

class NoAccessibility final : public Accessibility {
 public:
  AxResult<std::unique_ptr<Automation>> create_automation(bool) override {
    return std::unexpected("no accessibility tree on this desktop");
  }
};

}  // namespace

std::shared_ptr<Accessibility> make_accessibility_stand_in() { return std::make_shared<NoAccessibility>(); }

}  // namespace quillo::platform::headless
