#pragma once
// The two threads that watch the Vezov window for the life of the program. The hover monitor
// (every 40 ms) follows the pointer over the window, tells the pages through `pulse-hover`, and
// remembers the application in front while the pointer rests on the pill, so that a click on it
// dictates into that application. The full-screen and theme watcher (every 500 ms) hides the
// window while a full-screen application is in front, shows it again afterwards, and refreshes
// the tray icon when the desktop's colour scheme changes. Each thread sleeps before every pass,
// the first included. One pass of each is exposed for tests, which run them on a manual clock.
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>

#include "dictation/types.hpp"
#include "platform/app_handle.hpp"
#include "platform/blocking_clock.hpp"

namespace quillo::vezov {

// The application in front as the dictation start would take it as its target.
using TargetCapture = std::function<std::optional<dictation::DictationTarget>()>;

// Whether the logical point (x, y), relative to the window's top-left corner, is in the hot zone of
// a window of `width` x `height` logical pixels: the whole window when it is expanded (wider than
// 200), else the 32 x 26 pill at the bottom centre of the collapsed window; edges included.
bool in_pulse_hot_zone(double width, double height, double x, double y);

// Sends `pulse-hover` {"hovering", "x", "y"} to every window; a failure is ignored.
void emit_pulse_hover(const platform::AppHandle& app, bool hovering, double x, double y);

void pulse_hover_pass(const platform::AppHandle& app, const TargetCapture& capture);
// `passes` passes, each after a 40 ms sleep on `clock`.
void run_pulse_hover_monitor(const platform::AppHandle& app, const TargetCapture& capture,
                             platform::BlockingClock& clock, std::size_t passes);
// The thread body: passes on the steady clock, forever.
[[noreturn]] void pulse_hover_monitor(platform::AppHandle app, TargetCapture capture);

// The colour scheme the theme step saw last: none yet, dark or light.
struct ThemeMemory {
  static constexpr int none = -1;
  std::atomic<int> seen{none};  // none, 0 (dark) or 1 (light)
};

// Whether the window in front is a full-screen application: it has no title bar and covers
// the whole of its monitor (not only the work area).
bool foreground_is_fullscreen();

void pulse_theme_pass(const platform::AppHandle& app, ThemeMemory& memory);
void run_pulse_theme_watcher(const platform::AppHandle& app, ThemeMemory& memory,
                             platform::BlockingClock& clock, std::size_t passes);
// The thread body, with the process's one theme memory, forever.
[[noreturn]] void pulse_theme_thread(platform::AppHandle app);

}  // namespace quillo::vezov
