#pragma once
// The Vezov window's label, header only: the tray's main-window rule looks the window up by it
// without linking this module.
#include <string_view>

namespace quillo::vezov {

inline constexpr std::string_view pulse_label = "quillo-bar";

}  // namespace quillo::vezov
