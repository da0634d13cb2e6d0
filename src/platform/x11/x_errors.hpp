#pragma once
// Xlib reports protocol errors to one process-wide handler, whose default ends the program. The
// backend's own connections note their errors instead (other connections, GTK's among them, go to
// the handler that was there before).
#include <X11/Xlib.h>

namespace quillo::platform::x11 {

// Notes the errors of `display` from now on. Call once per connection, before using it.
void trap_errors(Display* display);
// Forgets the connection (before XCloseDisplay).
void untrap_errors(Display* display);
// The error code of the last error on `display` since the previous call (0 for none); errors of
// requests not yet sent are seen only after XSync.
int take_error(Display* display);

}  // namespace quillo::platform::x11
