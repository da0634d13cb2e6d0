#pragma once
// The foreground window: its title, process and rectangle, and the monitor it is on; and the
// window functions that reading an editor control of another program needs (its thread's focus
// window, class names, window messages).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillo::platform {

struct ScreenRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const ScreenRect&) const = default;
};

// A window of the desktop; 0 is no window.
using WindowHandle = std::uintptr_t;

// What the system reports of the foreground window. Text comes as UTF-16 code units exactly as
// the system read it, unchecked: a title or path may hold unpaired surrogates. For a store app
// hosted by "ApplicationFrameHost.exe" the process is the hosted application's.
struct ForegroundInfo {
  std::u16string title;                        // at most 254 code units, as read
  std::optional<std::u16string> process_path;  // full path of the process's program; none: unreadable
  std::uint32_t process_id = 0;
  std::optional<ScreenRect> rect;  // none: the rectangle cannot be read
  ScreenRect monitor;              // the monitor the window is on
  bool has_caption = true;
  // The names the window gives its application's kind, where the desktop has them (X11: the
  // instance and class of WM_CLASS, such as "xterm" and "XTerm"); empty when unknown.
  std::vector<std::string> window_classes;
};

class ForegroundWindow {
 public:
  virtual ~ForegroundWindow() = default;
  // The window in front; none when there is no foreground window.
  virtual std::expected<std::optional<ForegroundInfo>, std::string> current() = 0;
  // The mouse pointer's position in screen pixels.
  virtual std::expected<std::pair<std::int32_t, std::int32_t>, std::string> cursor_position() = 0;
  // The process id of this program.
  virtual std::uint32_t own_process_id() = 0;

  // The window functions below answer "nothing" on a desktop without them.
  // The foreground window's handle; 0 when there is none.
  virtual WindowHandle foreground_handle() { return 0; }
  // The thread that created the window; 0 when unknown.
  virtual std::uint32_t window_thread(WindowHandle) { return 0; }
  // The window with the keyboard focus in that thread's input state (0 when none has it); an
  // error when the state cannot be read.
  virtual std::expected<WindowHandle, std::string> thread_focus_window(std::uint32_t) {
    return std::unexpected("no window functions on this desktop");
  }
  // The window's class name in UTF-16 code units, at most `max_units` of them (as the system
  // returns it: not necessarily well-formed); empty when it cannot be read.
  virtual std::u16string class_name(WindowHandle, std::size_t) { return {}; }
  // Sends a message to the window and waits for its answer.
  virtual std::intptr_t send_message(WindowHandle, std::uint32_t, std::uintptr_t, std::intptr_t) {
    return -1;
  }
};

// The foreground-window query of the backend the build selected; defined once, by that backend.
std::shared_ptr<ForegroundWindow> make_system_foreground_window();
// The program's foreground-window query: the system's unless `set_foreground_window` installed
// another; tests install a fake.
std::shared_ptr<ForegroundWindow> foreground_window();
// Installs the query `foreground_window()` returns from then on; nullptr restores the default.
void set_foreground_window(std::shared_ptr<ForegroundWindow> window);

}  // namespace quillo::platform
