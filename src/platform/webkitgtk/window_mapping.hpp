#pragma once
// Showing and hiding a toplevel window in step with the X window manager. A managed window that
// is hidden is withdrawn by the manager once it has seen the unmap (it takes the window out of its
// frame and removes WM_STATE); mapped again before that, the manager's late withdrawal can leave
// it unmapped while GTK believes it shown, until the next hide and show. So a show waits for the
// withdrawal to end, a hide waits for a pending map to be done, and only the last wish counts.
#include <gtk/gtk.h>

namespace quillo::platform::webkitgtk {

// Asks for the toplevel `window` to be shown (true) or hidden (false). Call it for every show and
// hide of the window. Without X (or a window manager) it shows or hides at once.
void map_toplevel(GtkWidget* window, bool shown);

}  // namespace quillo::platform::webkitgtk
