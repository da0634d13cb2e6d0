/*
 * Forwards the Vezov window's show and hide commands to the dictation and windows code, adding no
 * checks of its own.
 */
#include "ipc/quillo_bar_stand_in.hpp"

#include "dictation/dictation.hpp"
#include "windows/windows_stand_in.hpp"

namespace quillo::ipc {

runtime::Task<std::expected<void, std::string>> show_quillo_bar(platform::AppHandle app) {
  co_return dictation::ensure_pulse_visible(app);
}

void hide_quillo_bar(const platform::AppHandle& app) { windows::hide_quillo_bar(app); }

}  // namespace quillo::ipc
