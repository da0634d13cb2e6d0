// Reading the selection a Vaver Avor rewrites, in a fixed order of ways: Word's own selection
// through a hidden PowerShell, accessibility, the copy keys of the focused window with the
// clipboard, and accessibility once more. The copy keys are Ctrl+C, and Ctrl+Shift+C in terminal
// emulators, whose Ctrl+C interrupts their program; where the window keeps its selection in
// PRIMARY (xterm) that is read instead and no key is sent. The clipboard way overwrites the
// user's clipboard, so its text is saved first and handed back with the selection.
#include <array>

#include "command_mode/command_mode.hpp"
#include "context/context.hpp"
#include "injection/injection.hpp"
#include "log/log.hpp"
#include "text/text.hpp"

namespace quillo::command_mode {
namespace {

using namespace std::chrono_literals;

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

std::optional<std::string> read_saved_clipboard(platform::Clipboard& clipboard) {
  auto text = clipboard.get_text();
  if (!text) return std::nullopt;
  return *text;
}

}  // namespace

const std::string_view word_selection_script =
    "try { $word = [Runtime.InteropServices.Marshal]::GetActiveObject('Word.Application') } catch { exit 1 "
    "}; "
    "if (-not $word) { exit 1 }; $selection = $word.Selection; if (-not $selection) { exit 1 }; "
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; [Console]::Write($selection.Range.Text)";

std::expected<void, platform::ClipboardError> write_clipboard_text(const CommandServices& services,
                                                                   std::string_view text) {
  return injection::set_clipboard_text(*services.clipboard, *services.clock, text);
}

std::expected<void, platform::ClipboardError> write_clipboard_text(std::string_view text) {
  return write_clipboard_text(command_services(), text);
}

void restore_clipboard_now(const CommandServices& services,
                           const std::optional<std::string>& saved_clipboard) {
  if (saved_clipboard) (void)write_clipboard_text(services, *saved_clipboard);
}

void restore_clipboard_now(const std::optional<std::string>& saved_clipboard) {
  if (saved_clipboard) restore_clipboard_now(command_services(), saved_clipboard);
}

std::optional<std::string> read_word_selection(const CommandServices& services) {
  if (services.foreground_process() != "winword") return std::nullopt;
  platform::ProcessRequest request{
      .program = platform::powershell_program().string(),
      .args = injection::powershell_arguments(word_selection_script),
      .timeout = services.word_read_limit,
      .no_window = true,
  };
  auto result = services.processes->run(request);
  if (!result) return std::nullopt;
  if (result->timed_out) {
    // Word that does not answer must not hold the start up: the next way is tried.
    log::warn(log_target, "Command mode: Word selection read timed out after {} ms, trying the next way",
              services.word_read_limit.count());
    return std::nullopt;
  }
  if (result->exit_code != 0) return std::nullopt;
  std::string selected = context::normalize_line_endings(text::sanitize_utf8(result->stdout_text));
  if (is_blank(selected)) return std::nullopt;
  return selected;
}

std::optional<CopiedSelection> read_selected_text_fallback(
    const CommandServices& services, const std::optional<std::string>& saved_clipboard) {
  std::optional<std::string> selected = services.read_selected_text();
  if (!selected || is_blank(*selected)) return std::nullopt;
  restore_clipboard_now(services, saved_clipboard);
  log::info(log_target, "Command mode: using Windows UIA selected-text fallback ({} chars)",
            selected->size());
  return CopiedSelection{std::move(*selected), saved_clipboard};
}

// The selection of a window that keeps it in PRIMARY, read without a key.
std::expected<CopiedSelection, std::string> read_primary_selection(const CommandServices& services,
                                                                   const std::optional<std::string>& saved,
                                                                   std::string_view window_class) {
  if (!services.primary) return std::unexpected(std::string("No text selected"));
  auto read = services.primary->get_text();
  if (!read) return std::unexpected("Failed to read clipboard: " + read.error().message);
  if (!*read || is_blank(**read)) return std::unexpected(std::string("No text selected"));
  log::info(log_target, "Command mode: using PRIMARY selection path ({} chars, window class {})",
            (*read)->size(), window_class);
  return CopiedSelection{std::move(**read), saved};
}

std::expected<CopiedSelection, std::string> copy_selection() { return copy_selection(command_services()); }

std::expected<CopiedSelection, std::string> copy_selection(const CommandServices& services) {
  platform::Clipboard& clipboard = *services.clipboard;
  const std::optional<std::string> saved = read_saved_clipboard(clipboard);

  if (std::optional<std::string> word = read_word_selection(services)) {
    log::info(log_target, "Command mode: using Word-native selected text path ({} chars)", word->size());
    return CopiedSelection{std::move(*word), saved};
  }

  if (std::optional<std::string> selected = services.read_selected_text(); selected && !is_blank(*selected)) {
    log::info(log_target, "Command mode: using Windows UIA selected-text primary path ({} chars)",
              selected->size());
    return CopiedSelection{std::move(*selected), saved};
  }

  const auto [kind, window_class] = services.focused_window_kind();
  if (kind.copy == injection::CopyKeys::primary) return read_primary_selection(services, saved, window_class);

  // The clipboard way: empty it, press the copy keys around the user's still-held modifiers, and
  // look for the copied text three times.
  log::info(log_target, "Command mode: copy keys {} (window class {})", injection::copy_keys_name(kind.copy),
            window_class);
  (void)clipboard.set_text("");
  auto session = services.keys->open_session();
  if (!session) {
    restore_clipboard_now(services, saved);
    return std::unexpected("Failed to start the keyboard simulator: " + session.error());
  }
  platform::KeySession& keys = **session;
  const std::vector<platform::VirtualKey> released = injection::release_held_modifiers(*services.keys, keys);
  if (auto sent = injection::send_copy_keys(keys, kind.copy); !sent) {
    keys.close();
    restore_clipboard_now(services, saved);
    return std::unexpected(std::move(sent.error()));
  }
  injection::send_key_events(keys, released);
  keys.close();
  session->reset();

  std::expected<std::optional<std::string>, platform::ClipboardError> last_read =
      std::optional<std::string>{};
  for (const auto wait : std::array{100ms, 200ms, 300ms}) {
    services.clock->sleep_for(wait);
    last_read = clipboard.get_text();
    if (last_read && *last_read && !is_blank(**last_read))
      return CopiedSelection{std::move(**last_read), saved};
  }

  if (std::optional<CopiedSelection> fallback = read_selected_text_fallback(services, saved))
    return *fallback;
  restore_clipboard_now(services, saved);
  if (!last_read) return std::unexpected("Failed to read clipboard: " + last_read.error().message);
  return std::unexpected(std::string("No text selected"));
}

}  // namespace quillo::command_mode
