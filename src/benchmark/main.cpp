// benchmark: runs the recorded corpus through the speech client and the formatting rules.
#include <fmt/core.h>

int main() {
  fmt::print("benchmark: the corpus runner is not built yet\n");
  return 0;
}
