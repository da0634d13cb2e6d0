// quillovoice: the desktop dictation program.
#include <fmt/core.h>

#include "quillo/build_config.hpp"

int main() {
  fmt::print("Quillo Voice {}\n", quillo::build::version);
  return 0;
}
