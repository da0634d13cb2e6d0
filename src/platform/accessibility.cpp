#include "platform/accessibility.hpp"

#include <mutex>

namespace quillo::platform {

namespace {
std::mutex accessibility_mutex;
std::shared_ptr<Accessibility> installed_accessibility;
}  // namespace

std::shared_ptr<Accessibility> accessibility() {
  std::lock_guard lock(accessibility_mutex);
  if (!installed_accessibility) installed_accessibility = make_system_accessibility();
  return installed_accessibility;
}

void set_accessibility(std::shared_ptr<Accessibility> backend) {
  std::lock_guard lock(accessibility_mutex);
  installed_accessibility = std::move(backend);
}

}  // namespace quillo::platform
