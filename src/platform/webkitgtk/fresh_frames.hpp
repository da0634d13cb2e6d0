#pragma once
// Fresh pictures for a transparent window's web view. Without accelerated compositing WebKitGTK
// keeps the view's picture in a copy of its own and lays every update over it (source-over), as
// if the page were opaque: where a transparent page becomes clearer than before (the Vezov pill
// shrinking back, its hint going, a shorter label in place of a longer one) the old pixels stay,
// and each repaint of a half-transparent area (a timer's figures, a waveform, a pulsing icon over
// the pill's colour) darkens it. WebKit starts a new copy only when the view's size changes, and
// a page that moves all the time is never still long enough to wait for.
//
// So after each change WebKit draws into such a view (it invalidates the view's window) the page's
// own picture of itself is asked for (a snapshot, which WebKit draws afresh each time), and the
// view shows that picture over WebKit's copy for as long as it fits the view's size. A picture is
// drawn when it differs from the one shown; the view's own redraw for it asks for nothing, so a
// still page costs nothing.
#include <gtk/gtk.h>

namespace quillo::platform::webkitgtk {

// Keeps the pictures of `view`, the only child of a transparent toplevel, fresh as above, for as
// long as the view lives. Call once, after the view is in its window.
void keep_frames_fresh(GtkWidget* view);

}  // namespace quillo::platform::webkitgtk
