#pragma once
// The shapes of a desktop window (the X SHAPE extension, through GDK). Without a compositing
// manager the X server shows a transparent window's clear pixels as black; such a window is then
// shaped, bounding and input alike, to the pixels its page paints, so it looks as it does with a
// compositor. The window follows the compositor coming and going (the screen's
// "composited-changed"): with one it is unshaped again.
#include <gtk/gtk.h>

namespace quillo::platform::webkitgtk {

// Shapes the transparent toplevel `window` to its painted pixels whenever it is drawn while no
// compositing manager runs. Call once, before the window is shown.
void shape_to_paint_without_compositor(GtkWidget* window);

// true: the window lets every click and the pointer through to the windows below (an empty input
// shape); false: it takes them where it shows (its painted shape, or the whole window).
void set_window_passes_pointer(GtkWidget* window, bool pass);

}  // namespace quillo::platform::webkitgtk
