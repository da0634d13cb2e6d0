/*
 * Answers window, focus and editor questions from state that a test sets beforehand, with each
 * method taking the same mutex. Windows come from add_window, and the returned handle ties
 * together the foreground window, a thread's focus and the editor document. A caller can go from
 * the foreground handle to its thread, to that thread's focus window and on to send_message, which
 * reads the document stored on the window. Failures are kept beside the normal values and are
 * checked before them.
 */
#include "platform/fake/fake_foreground.hpp"

namespace quillo::platform::fake {

void FakeForegroundWindow::set_current(std::optional<ForegroundInfo> info) {
  std::lock_guard lock(mutex_);
  current_ = std::move(info);
  // Ends an earlier fail_current; current() looks at the error first and would otherwise go on
  // hiding the new value.
  current_error_.reset();
}

void FakeForegroundWindow::fail_current(std::string error) {
  std::lock_guard lock(mutex_);
  // The stored foreground info stays as it is but cannot be seen until set_current clears the
  // error.
  current_error_ = std::move(error);
}

void FakeForegroundWindow::set_cursor_position(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mutex_);
  cursor_ = {x, y};
}

void FakeForegroundWindow::set_own_process_id(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  own_pid_ = pid;
}

WindowHandle FakeForegroundWindow::add_window(std::u16string class_name, std::uint32_t thread) {
  std::lock_guard lock(mutex_);
  // The handle follows from the number of windows so far: the first is 0x1000, the second 0x1010.
  // This stays unique because windows are not removed from the map.
  const WindowHandle handle = 0x1000 + windows_.size() * 0x10;
  windows_[handle] = {std::move(class_name), thread, std::nullopt};
  return handle;
}

void FakeForegroundWindow::set_foreground(WindowHandle window) {
  std::lock_guard lock(mutex_);
  foreground_ = window;
}

void FakeForegroundWindow::set_thread_focus(std::uint32_t thread, WindowHandle window) {
  std::lock_guard lock(mutex_);
  thread_focus_[thread] = window;
  // Giving a thread a focus window also ends its failure, which thread_focus_window would
  // otherwise report first.
  failing_threads_.erase(thread);
}

void FakeForegroundWindow::fail_thread_focus(std::uint32_t thread) {
  std::lock_guard lock(mutex_);
  failing_threads_.insert(thread);
}

void FakeForegroundWindow::set_scintilla(WindowHandle window, ScintillaDocument document) {
  std::lock_guard lock(mutex_);
  // The handle must come from add_window: at() throws std::out_of_range for an unknown one instead
  // of creating a window.
  windows_.at(window).scintilla = std::move(document);
}

std::size_t FakeForegroundWindow::messages_sent() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::expected<std::optional<ForegroundInfo>, std::string> FakeForegroundWindow::current() {
  std::lock_guard lock(mutex_);
  if (current_error_) return std::unexpected(*current_error_);
  return current_;
}

std::expected<std::pair<std::int32_t, std::int32_t>, std::string> FakeForegroundWindow::cursor_position() {
  std::lock_guard lock(mutex_);
  return cursor_;
}

std::uint32_t FakeForegroundWindow::own_process_id() {
  std::lock_guard lock(mutex_);
  return own_pid_;
}

WindowHandle FakeForegroundWindow::foreground_handle() {
  std::lock_guard lock(mutex_);
  return foreground_;
}

std::uint32_t FakeForegroundWindow::window_thread(WindowHandle window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  // An unknown window has thread 0, which thread_focus_window in turn answers with an error.
  return it == windows_.end() ? 0 : it->second.thread;
}

std::expected<WindowHandle, std::string> FakeForegroundWindow::thread_focus_window(std::uint32_t thread) {
  std::lock_guard lock(mutex_);
  if (thread == 0 || failing_threads_.contains(thread))
    return std::unexpected("thread input state unavailable");
  auto it = thread_focus_.find(thread);
  // A working thread without a focus window is a success with handle 0, distinct from the error
  // above.
  return it == thread_focus_.end() ? WindowHandle{0} : it->second;
}

std::u16string FakeForegroundWindow::class_name(WindowHandle window, std::size_t max_units) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return {};
  // The limit counts UTF-16 units; a shorter name comes back whole.
  return it->second.class_name.substr(0, max_units);
}

std::intptr_t FakeForegroundWindow::send_message(WindowHandle window, std::uint32_t message,
                                                 std::uintptr_t wparam, std::intptr_t) {
  std::lock_guard lock(mutex_);
  // Counted before any check, so messages to unknown windows and refused messages count too.
  ++messages_;
  auto it = windows_.find(window);
  if (it == windows_.end() || !it->second.scintilla) return 0;
  const ScintillaDocument& doc = *it->second.scintilla;
  // Tested before the switch, so a refusal overrides the normal answer of any message number.
  if (doc.refused_messages.contains(message)) return -1;
  const auto length = static_cast<std::int64_t>(doc.bytes.size());
  switch (message) {
    case 2006:  // length
      return static_cast<std::intptr_t>(length);
    case 2007: {  // byte at a position; 0 outside the document, as the editor answers
      // The signed conversion turns a huge wparam into a negative position, which the range check
      // below answers with 0.
      const auto position = static_cast<std::int64_t>(wparam);
      if (doc.refused_positions.contains(position)) return -1;
      if (position < 0 || position >= length) return 0;
      // Going through unsigned char keeps bytes from 0x80 up positive: 0xFF gives 255, where a
      // signed char would give -1 and look like a refusal.
      return static_cast<std::intptr_t>(
          static_cast<unsigned char>(doc.bytes[static_cast<std::size_t>(position)]));
    }
    case 2008:  // caret
      return static_cast<std::intptr_t>(doc.caret);
    case 2143:  // selection start
      return static_cast<std::intptr_t>(doc.selection_start);
    case 2145:  // selection end
      return static_cast<std::intptr_t>(doc.selection_end);
    default:
      return 0;
  }
}

}  // namespace quillo::platform::fake
