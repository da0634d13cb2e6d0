#pragma once
// Test set-up of the Vezov window's state through its owner: a pre-click target placed as the
// hover monitor places one.
#include <optional>

#include "vezov/pulse_state.hpp"

namespace quillo::test {

inline void place_pre_click_target(vezov::PulseState& pulse,
                                   std::optional<dictation::DictationTarget> target) {
  pulse.refresh_pre_click_target([&] { return target; });
}

}  // namespace quillo::test
