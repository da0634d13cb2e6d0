// The caret of Notepad++, read from its Scintilla editor control with window messages; all
// positions are the editor's byte positions.
#include <algorithm>

#include "context/context.hpp"
#include "log/log.hpp"
#include "text/text.hpp"

namespace quillo::context {

namespace {

constexpr std::uint32_t sci_getlength = 2006;
constexpr std::uint32_t sci_getcurrentpos = 2008;
constexpr std::uint32_t sci_getselectionstart = 2143;
constexpr std::uint32_t sci_getselectionend = 2145;
constexpr std::size_t class_name_units = 64;
// Byte limits around the caret: with the caret at 2000 in a 10000-byte text the field covers 1100
// to 2500, and with it at 100 the field covers 0 to 600.
constexpr std::int64_t bytes_before = 900;
constexpr std::int64_t bytes_after = 500;
constexpr std::int64_t selection_bytes = 500;

// The class name as UTF-8; nothing when it is empty or not well-formed UTF-16.
std::optional<std::string> class_name_text(const std::u16string& units) {
  if (units.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      // Joins a surrogate pair and steps over its second half: D83D DE00 gives 0x10000 + 0xF400 +
      // 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    text::append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::optional<CursorFacts> read_notepadpp_cursor_context(platform::ForegroundWindow& windows) {
  const platform::WindowHandle foreground = windows.foreground_handle();
  if (foreground == 0) return std::nullopt;
  const std::uint32_t thread = windows.window_thread(foreground);
  if (thread == 0) return std::nullopt;
  const auto focus = windows.thread_focus_window(thread);
  if (!focus) return std::nullopt;
  // Zero means that the thread reports no focused window, so the foreground window itself is
  // tried.
  const platform::WindowHandle editor = *focus != 0 ? *focus : foreground;
  // This test must come before the messages below, whose numbers have this meaning only for a
  // Scintilla control. An unreadable class name is an empty optional and compares unequal, so it
  // is refused here too.
  if (class_name_text(windows.class_name(editor, class_name_units)) != "Scintilla") return std::nullopt;

  const auto send = [&](std::uint32_t message) -> std::int64_t {
    return windows.send_message(editor, message, 0, 0);
  };
  const std::int64_t length = send(sci_getlength);
  if (length < 0) return std::nullopt;
  const std::int64_t caret = send(sci_getcurrentpos);
  const std::int64_t c = std::max<std::int64_t>(caret, 0);
  const std::int64_t selection_start = std::max<std::int64_t>(send(sci_getselectionstart), 0);
  const std::int64_t selection_end = send(sci_getselectionend);

  const std::int64_t from = c < bytes_before ? 0 : c - bytes_before;
  const auto field = read_scintilla_range(windows, editor, from, std::min(c + bytes_after, length));
  if (!field) return std::nullopt;
  // Starts at the same byte as the field, so the length of this text places the caret within the
  // field and not within the whole document.
  const auto before = read_scintilla_range(windows, editor, from, std::min(c, length));
  if (!before) return std::nullopt;

  std::optional<std::string> selected;
  if (selection_end > selection_start) {
    // A selection from 1000 to 5000 is cut at 1500. A failed or empty read leaves selected_text
    // unset without ending the whole read, while has_selection still says that something is
    // selected.
    const std::int64_t end =
        std::min({selection_start + selection_bytes, std::max<std::int64_t>(selection_end, 0), length});
    selected = read_scintilla_range(windows, editor, std::min(selection_start, length), end);
    if (selected && selected->empty()) selected.reset();
  }

  const std::string normalized = normalize_line_endings(*before);
  CursorFacts facts{.cursor_utf16_offset = utf16_length(normalized),
                    .field_text = *field,
                    .selected_text = std::move(selected),
                    .has_selection = selection_end > selection_start,
                    .cursor_at_field_start = caret <= 0};
  // Each character overwrites the one before, so the last one stays; with no text before the caret
  // the member keeps its initial value.
  text::for_each_scalar(normalized,
                        [&](char32_t ch, std::size_t, std::size_t) { facts.char_before_cursor = ch; });
  log::info("quillovoice_lib::context", "Notepad++ cursor context fallback succeeded");
  return facts;
}

std::optional<CursorFacts> read_notepadpp_cursor_context() {
  return read_notepadpp_cursor_context(*platform::foreground_window());
}

}  // namespace quillo::context
