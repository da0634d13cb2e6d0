#pragma once
// Fresh pictures for a transparent window's web view. Without accelerated compositing WebKitGTK
// keeps the view's picture in a copy of its own and lays every update over it (source-over), as
// if the page were opaque: where a transparent page becomes clearer than before (the Vezov pill
// shrinking back, its hint going, its look lightening) the old pixels stay, and each repaint of a
// half-transparent area darkens it. WebKit starts a new copy, with the whole page drawn afresh,
// only when the view's size changes.
//
// So once such a view has drawn a change and then stayed still for a moment, it is given the other
// of two allocations: its window's whole area, or one pixel more reaching one pixel above the
// window's top. A page that sits at its window's bottom edge (the Vezov pill does) shows the same
// in both; WebKit draws it afresh at the new size. WebKit may lay a second update over that fresh
// picture at once, so once the renewal is still too the view's picture is compared with the
// page's own (a snapshot) and the view is renewed again where they differ.
#include <gtk/gtk.h>

namespace quillo::platform::webkitgtk {

// Keeps the pictures of `view`, the only child of the transparent toplevel `window`, fresh as
// above, for as long as the view lives. Call once, after the view is in the window.
void keep_frames_fresh(GtkWidget* window, GtkWidget* view);

}  // namespace quillo::platform::webkitgtk
