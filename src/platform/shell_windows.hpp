#pragma once
// The shell's windows: what a window is created with, the calls on one, and its events.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/app_handle.hpp"

namespace quillo::platform {

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

// A window to create at start-up or at run time; the page is a path inside the pages' folder.
struct WindowConfig {
  std::string label;
  std::string title;
  std::string page;
  LogicalSize size;
  std::optional<LogicalSize> min_size;
  std::optional<LogicalPosition> position;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool shadow = true;
  bool skip_taskbar = false;
  bool always_on_top = false;
  bool focus = true;                // takes the focus when created
  bool focusable = true;            // false: never takes the keyboard focus, not even when clicked
  bool accept_first_mouse = false;  // a click on the inactive window reaches its page
  bool file_drop = false;
};

// One window with its web view. Every call can fail with the backend's error text.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;

  virtual std::expected<void, std::string> set_size(LogicalSize size) = 0;
  virtual std::expected<void, std::string> set_min_size(std::optional<LogicalSize> size) = 0;
  virtual std::expected<void, std::string> set_position(LogicalPosition position) = 0;
  virtual std::expected<LogicalPosition, std::string> position() = 0;
  virtual std::expected<LogicalSize, std::string> size() = 0;
  virtual std::expected<void, std::string> set_zoom(double factor) = 0;
  virtual std::expected<void, std::string> remove_menu() = 0;
  virtual std::expected<void, std::string> set_decorations(bool on) = 0;
  virtual std::expected<void, std::string> set_always_on_top(bool on) = 0;
  // true: the pointer and its clicks pass through to whatever lies below the window.
  virtual std::expected<void, std::string> set_ignore_cursor_events(bool ignore) = 0;
  virtual std::expected<void, std::string> set_focusable(bool focusable) = 0;
  // Physical pixels per logical pixel of the monitor the window is on.
  virtual std::expected<double, std::string> scale_factor() = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  virtual std::expected<void, std::string> minimize() = 0;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  virtual std::expected<bool, std::string> is_visible() = 0;
  virtual std::expected<void, std::string> close() = 0;
  // Sends an event to this window's page only; `payload_json` is the payload's JSON text.
  virtual std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) = 0;
  // Shows the web view's inspector beside the page (developer builds); fails where the window's
  // web view has none.
  virtual std::expected<void, std::string> open_inspector() = 0;
};

enum class WindowEventKind { close_requested, destroyed, focused, unfocused, moved, resized };

// A window event as the window-event handler sees it. Only a close request can be prevented.
class WindowEvent {
 public:
  WindowEvent(WindowEventKind kind, std::string label) : kind_(kind), label_(std::move(label)) {}
  WindowEventKind kind() const { return kind_; }
  const std::string& label() const { return label_; }
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  std::string label_;
  bool close_prevented_ = false;
};

using WindowEventHandler = std::function<void(const AppHandle&, Window&, WindowEvent&)>;

}  // namespace quillo::platform
