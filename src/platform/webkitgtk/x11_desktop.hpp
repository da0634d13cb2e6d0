#pragma once
// The desktop backend's desktop: the monitors' work areas and scales and the colour scheme come
// from GDK and GSettings on the GTK thread. A monitor query from another thread is carried there
// and waited for; the colour scheme is read there when the display opens and on each change, and
// other threads take the last reading without waiting. The foreground window is the X11 input backend's
// (platform/x11/).
#include <thread>

namespace quillo::platform::webkitgtk {

// Called by open_display() on the thread that opened the display for GTK: installs the display's
// desktop (install_display_desktop), served on that thread.
void display_opened(std::thread::id thread);

}  // namespace quillo::platform::webkitgtk
