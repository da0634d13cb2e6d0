#pragma once
// The target of the engine's log lines, for the engine's own source files.
#include <string_view>

namespace quillo::dictation::detail {

inline constexpr std::string_view log_target = "quillovoice_lib::dictation";

}  // namespace quillo::dictation::detail
