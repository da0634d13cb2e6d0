/*
 * Passes the duration to the calling thread's current core, if there is one.
 */
#include "runtime/virtual_clock.hpp"

#include "runtime/core.hpp"

namespace quillo::runtime {

void advance_virtual_clock(Duration duration) {
  if (auto* core = detail::current_core()) core->advance_virtual(duration);
}

}  // namespace quillo::runtime
