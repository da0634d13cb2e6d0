#pragma once
// The foreground window: its title, process and rectangle, and the monitor it is on.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace quillo::platform {

struct ScreenRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct ForegroundInfo {
  std::string title;
  std::string process_path;  // full path of the process's program
  std::string app_name;      // the program's file name without extension ("notepad")
  std::uint32_t process_id = 0;
  ScreenRect rect;
  ScreenRect monitor;  // the monitor the window is on
  bool has_caption = true;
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
};

}  // namespace quillo::platform
