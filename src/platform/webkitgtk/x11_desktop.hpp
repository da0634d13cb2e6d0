#pragma once
// The desktop backend's desktop and foreground window on X11. The foreground window, the pointer and
// the monitors of a window are read through a display connection of their own (any thread, one
// call at a time); the monitors' work areas and scales and the colour scheme come from GDK and
// GSettings on the GTK thread, where calls from other threads are carried and waited for.
#include <thread>

namespace quillo::platform::webkitgtk {

// Called by open_display() on the thread that opened the display for GTK.
void set_gtk_thread(std::thread::id thread);

}  // namespace quillo::platform::webkitgtk
