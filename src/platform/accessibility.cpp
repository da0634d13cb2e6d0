#include "platform/accessibility.hpp"

#include "platform/installed.hpp"

namespace quillo::platform {

namespace {
constinit Installed<Accessibility> installed_accessibility{make_system_accessibility};
}  // namespace

std::shared_ptr<Accessibility> accessibility() { return installed_accessibility.get(); }

void set_accessibility(std::shared_ptr<Accessibility> backend) {
  installed_accessibility.set(std::move(backend));
}

}  // namespace quillo::platform
