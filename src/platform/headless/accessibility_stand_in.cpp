#include "platform/headless/accessibility_stand_in.hpp"

#include <mutex>

namespace quillo::platform {
namespace headless {
namespace {

class NoAccessibility final : public Accessibility {
 public:
  AxResult<std::unique_ptr<Automation>> create_automation(bool) override {
    return std::unexpected("no accessibility tree on this desktop");
  }
};

}  // namespace

std::shared_ptr<Accessibility> make_accessibility_stand_in() { return std::make_shared<NoAccessibility>(); }

}  // namespace headless

namespace {
std::mutex accessibility_mutex;
std::shared_ptr<Accessibility> installed_accessibility;
}  // namespace

std::shared_ptr<Accessibility> accessibility() {
  std::lock_guard lock(accessibility_mutex);
  if (!installed_accessibility) installed_accessibility = headless::make_accessibility_stand_in();
  return installed_accessibility;
}

void set_accessibility(std::shared_ptr<Accessibility> backend) {
  std::lock_guard lock(accessibility_mutex);
  installed_accessibility = std::move(backend);
}

}  // namespace quillo::platform
