#pragma once
// The desktop backend as a module of its own: the program loads it (dlopen) only when a display is
// named, so that a start without one maps none of GTK's and WebKit's libraries. The module answers
// one entry point with the table below; it is built with the program, so C++ types cross.
// The module resolves the program's own symbols (the shell core, the log) from the program,
// which exports them.
#include <expected>
#include <memory>
#include <string>

#include "platform/app_handle.hpp"
#include "platform/desktop.hpp"
#include "platform/shell_config.hpp"

namespace quillo::platform::webkitgtk {

struct DesktopModule {
  // Opens the display for GTK on the calling thread, which then must run the shell; false when
  // none opens.
  bool (*open_display)();
  // The program's desktop shell; needs open_display() to have succeeded on this thread.
  std::expected<std::shared_ptr<Shell>, std::string> (*build_shell)(ShellConfig config, ShellContext context);
};

// The module's file, in the program's folder, and its entry point.
inline constexpr const char* desktop_module_file = "quillovoice-desktop.so";
inline constexpr const char* desktop_module_entry = "quillo_desktop_module";
using DesktopModuleEntry = const DesktopModule* (*)();

// The desktop of an opened display; open_display() installs it (defined by the program, so the
// module and the program share it). make_system_desktop() answers it once installed, else the
// headless desktop.
void install_display_desktop(std::shared_ptr<Desktop> desktop);

}  // namespace quillo::platform::webkitgtk

// The module's entry point.
extern "C" const quillo::platform::webkitgtk::DesktopModule* quillo_desktop_module();
