/*
 * Keeps the last error code of each trapped connection in one mutex-guarded map, which the Xlib
 * handler fills and take_error empties.
 */
#include "platform/x11/x_errors.hpp"

#include <map>
#include <mutex>

namespace quillo::platform::x11 {
namespace {

std::mutex errors_mutex;
std::map<Display*, int>& trapped() {
  static std::map<Display*, int> displays;
  return displays;
}
int (*previous_handler)(Display*, XErrorEvent*) = nullptr;

int note_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(errors_mutex);
    auto it = trapped().find(display);
    if (it != trapped().end()) {
      // A later error overwrites an unread one: 8 and then 3 leaves 3.
      it->second = event->error_code;
      return 0;
    }
  }
  // The lock is released by now, so the earlier handler may use these functions without deadlock.
  return previous_handler ? previous_handler(display, event) : 0;
}

}  // namespace

void trap_errors(Display* display) {
  static std::once_flag installed;
  // Installing twice would make note_error its own previous handler, and an untrapped connection's
  // error would recurse without end.
  std::call_once(installed, [] { previous_handler = XSetErrorHandler(note_error); });
  std::lock_guard lock(errors_mutex);
  trapped()[display] = 0;
}

void untrap_errors(Display* display) {
  std::lock_guard lock(errors_mutex);
  trapped().erase(display);
}

int take_error(Display* display) {
  std::lock_guard lock(errors_mutex);
  auto it = trapped().find(display);
  if (it == trapped().end()) return 0;
  const int code = it->second;
  // Reading clears the code, so one error is not reported for a later request too.
  it->second = 0;
  return code;
}

}  // namespace quillo::platform::x11
