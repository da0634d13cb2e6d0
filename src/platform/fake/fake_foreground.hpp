#pragma once
// A simulated desktop's window side for tests: the foreground window's facts, windows with
// class names and threads, each thread's focus window, and Scintilla editor controls that
// answer the editor's messages from a document of bytes, a caret and a selection.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/foreground.hpp"

namespace quillo::platform::fake {

// The state of a simulated Scintilla control.
struct ScintillaDocument {
  std::string bytes;
  std::int64_t caret = 0;
  std::int64_t selection_start = 0;
  std::int64_t selection_end = 0;
  // Messages answered with -1, and positions whose byte is refused (-1).
  std::set<std::uint32_t> refused_messages;
  std::set<std::int64_t> refused_positions;
};

class FakeForegroundWindow final : public ForegroundWindow {
 public:
  void set_current(std::optional<ForegroundInfo> info);
  void fail_current(std::string error);
  void set_cursor_position(std::int32_t x, std::int32_t y);
  void set_own_process_id(std::uint32_t pid);

  // Adds a window made by `thread`; returns its handle (never 0).
  WindowHandle add_window(std::u16string class_name, std::uint32_t thread);
  void set_foreground(WindowHandle window);
  // The focus window of a thread's input state; 0 for none.
  void set_thread_focus(std::uint32_t thread, WindowHandle window);
  void fail_thread_focus(std::uint32_t thread);
  // Makes the window a Scintilla control with this document.
  void set_scintilla(WindowHandle window, ScintillaDocument document);
  std::size_t messages_sent() const;

  std::expected<std::optional<ForegroundInfo>, std::string> current() override;
  std::expected<std::pair<std::int32_t, std::int32_t>, std::string> cursor_position() override;
  std::uint32_t own_process_id() override;
  WindowHandle foreground_handle() override;
  std::uint32_t window_thread(WindowHandle window) override;
  std::expected<WindowHandle, std::string> thread_focus_window(std::uint32_t thread) override;
  std::u16string class_name(WindowHandle window, std::size_t max_units) override;
  std::intptr_t send_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                             std::intptr_t lparam) override;

 private:
  struct Window {
    std::u16string class_name;
    std::uint32_t thread = 0;
    std::optional<ScintillaDocument> scintilla;
  };

  mutable std::mutex mutex_;
  std::optional<ForegroundInfo> current_;
  std::optional<std::string> current_error_;
  std::pair<std::int32_t, std::int32_t> cursor_{0, 0};
  std::uint32_t own_pid_ = 1;
  std::map<WindowHandle, Window> windows_;
  WindowHandle foreground_ = 0;
  std::map<std::uint32_t, WindowHandle> thread_focus_;
  std::set<std::uint32_t> failing_threads_;
  std::size_t messages_ = 0;
};

}  // namespace quillo::platform::fake
