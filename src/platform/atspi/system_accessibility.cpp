// The program reads applications over the AT-SPI bus when one answers, else reads nothing; the
// log says once which.
#include "log/log.hpp"
#include "platform/atspi/atspi_accessibility.hpp"
#include "platform/headless/accessibility_stand_in.hpp"

namespace quillo::platform {

std::shared_ptr<Accessibility> make_system_accessibility() {
  auto backend = atspi::connect_accessibility();
  if (backend) {
    log::info(log::target::lib, "Accessibility: reading the focused application over the AT-SPI bus");
    return *backend;
  }
  log::info(log::target::lib, "Accessibility: no AT-SPI bus ({}); focused fields are not read",
            backend.error());
  return headless::make_accessibility_stand_in();
}

}  // namespace quillo::platform
