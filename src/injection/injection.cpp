/*
 * Pastes by borrowing the clipboard: it saves the current text, picks the keys from the focused
 * window's classes, writes the new text, waits, sends the key chord and schedules the old text to
 * come back. The clipboard and the PRIMARY selection each have a State with at most one pending
 * restore, matched by its id and by the sequence number read after the write. Selections in Word
 * take another path, through a PowerShell process that leaves the clipboard to itself. Failures
 * are returned as message text, while a restore that goes wrong does not change the paste's
 * result.
 */
#include "injection/injection.hpp"

#include <exception>
#include <utility>

#include "log/log.hpp"
#include "platform/installed.hpp"
#include "quillo/word_replace_script.hpp"
#include "runtime/thread_rules.hpp"
#include "text/text.hpp"

namespace quillo::injection {
namespace {

using namespace std::chrono_literals;
using platform::VirtualKey;

constexpr std::string_view log_target = "quillovoice_lib::injection";

// Six tries have five gaps between them, so a clipboard that stays held costs about 25 ms of sleep
// before its error is returned.
constexpr int clipboard_open_tries = 6;
constexpr auto clipboard_retry_gap = 5ms;
constexpr auto settle_before_paste = 50ms;
// The target application reads the clipboard in its own time after the keys arrive. Putting the
// old text back at once could make it paste that instead.
constexpr auto restore_delay = 1s + 200ms;

// The kinds of window that are not ordinary ones, each known by a window class or, where no
// class is known, by its process name. xterm, uxterm and urxvt keep their selection in PRIMARY
// and paste it with Shift+Insert; the other terminal emulators copy and paste with Shift added to
// Ctrl, since Ctrl+C interrupts the program they run. The Windows consoles, known by process
// name, paste with Ctrl+V.
struct KnownWindow {
  // Compared exactly, so entries must be in lower case: window classes are lowered before the
  // lookup, process names are expected to arrive that way.
  std::string_view name;
  WindowKind kind;
};
constexpr WindowKind primary_terminal{PasteKeys::shift_insert, CopyKeys::primary, true};
constexpr WindowKind terminal_emulator{PasteKeys::ctrl_shift_v, CopyKeys::ctrl_shift_c, true};
constexpr WindowKind windows_console{PasteKeys::ctrl_v, CopyKeys::ctrl_shift_c, true};
constexpr KnownWindow known_windows[] = {
    {"xterm", primary_terminal},
    {"uxterm", primary_terminal},
    {"urxvt", primary_terminal},
    {"gnome-terminal", terminal_emulator},
    {"gnome-terminal-server", terminal_emulator},
    {"konsole", terminal_emulator},
    {"xfce4-terminal", terminal_emulator},
    {"alacritty", terminal_emulator},
    {"kitty", terminal_emulator},
    {"foot", terminal_emulator},
    {"wezterm", terminal_emulator},
    {"tilix", terminal_emulator},
    {"terminator", terminal_emulator},
    {"st", terminal_emulator},
    {"wt", windows_console},
    {"cmd", windows_console},
    {"pwsh", windows_console},
    {"powershell", windows_console},
    {"windowsterminal", windows_console},
};

// The pointer leads into the static table and stays valid; null means the name is not listed.
// Names match whole, which is why "gnome-terminal" and "gnome-terminal-server" both have an entry.
const WindowKind* known_kind(std::string_view name) {
  for (const KnownWindow& known : known_windows) {
    if (name == known.name) return &known.kind;
  }
  return nullptr;
}

// The modifiers pressed around the paste's key, and the key: a letter clicked as the layout types
// it, or a key of its own.
struct Chord {
  // Pressed in this order and released in reverse.
  std::vector<VirtualKey> modifiers;
  // Zero means that `key` is used instead; chord_of fills exactly one of the two.
  char32_t letter = 0;
  VirtualKey key = 0;
};

Chord chord_of(PasteKeys keys) {
  switch (keys) {
    case PasteKeys::ctrl_shift_v:
      return {{platform::vk::control, platform::vk::shift}, U'v', 0};
    case PasteKeys::shift_insert:
      return {{platform::vk::shift}, 0, platform::vk::insert};
    case PasteKeys::ctrl_v:
      break;
  }
  return {{platform::vk::control}, U'v', 0};
}

// PRIMARY has no chord and would end up as Ctrl+C here, the interrupt key in a terminal, so
// send_copy_keys returns before asking for one.
Chord chord_of(CopyKeys keys) {
  if (keys == CopyKeys::ctrl_shift_c) return {{platform::vk::control, platform::vk::shift}, U'c', 0};
  return {{platform::vk::control}, U'c', 0};
}

// The modifiers down, a click of the key, the modifiers up again; the first failure ends it.
std::expected<void, std::string> send_chord(platform::KeySession& session, const Chord& chord) {
  for (VirtualKey modifier : chord.modifiers) {
    if (auto r = session.key_down(modifier); !r) return std::unexpected("Key press failed: " + r.error());
  }
  // A letter is one click call, while a key of its own needs a down and an up. The up is sent only
  // when the down succeeded, and both report failure through the same message.
  auto clicked = chord.letter ? session.click_char(chord.letter) : session.key_down(chord.key);
  if (clicked && !chord.letter) clicked = session.key_up(chord.key);
  if (!clicked) return std::unexpected("Key click failed: " + clicked.error());
  for (auto it = chord.modifiers.rbegin(); it != chord.modifiers.rend(); ++it) {
    if (auto r = session.key_up(*it); !r) return std::unexpected("Key release failed: " + r.error());
  }
  return {};
}

}  // namespace

// The first class found in the table decides: {"foo", "XTerm"} gives the xterm kind through its
// second entry. The process name counts only when there are no classes at all, so a window with
// unlisted classes stays ordinary whatever its process is called.
WindowKind window_kind(std::span<const std::string> window_classes, std::string_view process_name) {
  for (const std::string& window_class : window_classes) {
    if (const WindowKind* kind = known_kind(text::to_lower(window_class))) return *kind;
  }
  if (window_classes.empty() && !process_name.empty()) {
    if (const WindowKind* kind = known_kind(process_name)) return *kind;
  }
  return {};
}

bool is_terminal_process(std::string_view process_name) { return window_kind({}, process_name).terminal; }

std::string_view paste_keys_name(PasteKeys keys) {
  switch (keys) {
    case PasteKeys::ctrl_shift_v:
      return "Ctrl+Shift+V";
    case PasteKeys::shift_insert:
      return "Shift+Insert";
    case PasteKeys::ctrl_v:
      break;
  }
  return "Ctrl+V";
}

std::expected<void, std::string> send_copy_keys(platform::KeySession& session, CopyKeys keys) {
  if (keys == CopyKeys::primary) return {};
  return send_chord(session, chord_of(keys));
}

std::string_view copy_keys_name(CopyKeys keys) {
  switch (keys) {
    case CopyKeys::ctrl_shift_c:
      return "Ctrl+Shift+C";
    case CopyKeys::primary:
      return "PRIMARY";
    case CopyKeys::ctrl_c:
      break;
  }
  return "Ctrl+C";
}

// Belongs before the chord, since a held Alt or Shift would turn Ctrl+V into another shortcut. The
// list is meant for send_key_events afterwards; with both Windows keys down it has one entry for
// them, not two.
std::vector<VirtualKey> release_held_modifiers(platform::KeySimulator& keys, platform::KeySession& session) {
  std::vector<VirtualKey> released;
  auto release = [&](VirtualKey key) {
    (void)session.key_up(key);
    released.push_back(key);
  };
  if (keys.is_key_down(platform::vk::alt)) release(platform::vk::alt);
  if (keys.is_key_down(platform::vk::shift)) release(platform::vk::shift);
  if (keys.is_key_down(platform::vk::left_win) || keys.is_key_down(platform::vk::right_win)) {
    release(platform::vk::left_win);
  }
  return released;
}

void send_key_events(platform::KeySession& session, std::span<const VirtualKey> keys) {
  for (VirtualKey key : keys) (void)session.key_down(key);
}

std::expected<void, platform::ClipboardError> set_clipboard_text(platform::Clipboard& clipboard,
                                                                 platform::BlockingClock& clock,
                                                                 std::string_view text) {
  // Only a clipboard held by someone else is worth another try; success and every other error
  // return at once. The sixth attempt returns its own result without sleeping again.
  for (int attempt = 1;; ++attempt) {
    auto written = clipboard.set_text(text);
    if (written || written.error().kind != platform::ClipboardError::Kind::held ||
        attempt == clipboard_open_tries) {
      return written;
    }
    clock.sleep_for(clipboard_retry_gap);
  }
}

Injector::Injector(platform::Clipboard& clipboard, platform::KeySimulator& keys,
                   platform::BlockingClock& clock, std::shared_ptr<platform::Processes> processes)
    : keys_(keys), state_(std::make_shared<State>(clipboard, clock)), processes_(std::move(processes)) {}

std::expected<void, std::string> Injector::inject_text_inner(std::string_view text) {
  return inject_text_inner(text, std::nullopt);
}

std::expected<void, std::string> Injector::inject_text_inner(std::string_view text,
                                                             const std::optional<std::string>& restore_text) {
  auto pasted = paste(text, restore_text);
  if (!pasted) return std::unexpected(std::move(pasted.error()));
  return {};
}

void Injector::set_paste_target(std::shared_ptr<platform::ForegroundWindow> foreground,
                                std::shared_ptr<platform::Clipboard> primary) {
  foreground_ = std::move(foreground);
  primary_ = std::move(primary);
  // PRIMARY gets its own State on the same clock, so its pending restore and sequence numbers stay
  // apart from the clipboard's. The State holds a mere reference; primary_ is the pointer that
  // keeps the selection alive here. Both are null together, which lets other methods test just
  // one.
  primary_state_ = primary_ ? std::make_shared<State>(*primary_, state_->clock) : nullptr;
}

// Goes by window classes alone, with no process name passed on. A query that yields no window
// leaves the class list empty, which gives an ordinary window and Ctrl+V.
std::pair<WindowKind, std::string> Injector::focused_window_kind() {
  if (!foreground_) return {WindowKind{}, "unknown"};
  auto current = foreground_->current();
  const std::vector<std::string> classes =
      current && *current ? (*current)->window_classes : std::vector<std::string>{};
  WindowKind kind = window_kind(classes);
  // Without the PRIMARY selection, Ctrl+Shift+V is what such a terminal may still take.
  if (kind.paste == PasteKeys::shift_insert && !primary_state_) kind.paste = PasteKeys::ctrl_shift_v;
  return {kind, classes.empty() ? std::string("unknown") : classes.back()};
}

// Example: the user has "A", and a paste writes "B" at sequence 7 with "A" saved. If a second
// paste comes before the restore, the clipboard reads "B", but its sequence is still 7, so "A" is
// the answer. Had the user copied "C" in between, the number would differ and "C" would be saved.
std::optional<std::string> Injector::text_to_restore(State& state) {
  std::optional<std::string> saved;
  // When no text can be read and no restore is pending, the result stays empty and the paste
  // schedules no restore.
  if (auto read = state.clipboard.get_text()) saved = std::move(*read);
  // The clipboard still holds an earlier paste whose restore is pending: what the user had
  // before that paste is the text to bring back.
  std::lock_guard lock(state.mutex);
  if (state.pending && state.clipboard.sequence_number() == state.pending->sequence)
    saved = state.pending->saved;
  return saved;
}

std::expected<PasteKeys, std::string> Injector::paste(std::string_view text,
                                                      const std::optional<std::string>& restore_text) {
  runtime::assert_may_block("Injector::paste");
  platform::Clipboard& clipboard = state_->clipboard;
  log::info(log_target, "inject_text_inner: starting injection for {} chars", text.size());

  // Has to come before the write below, after which the clipboard would only give back our own
  // text.
  std::optional<std::string> saved = text_to_restore(*state_);
  // The caller's text wins even over one taken from a pending restore. It applies to the clipboard
  // only; PRIMARY gets back what was found there.
  if (restore_text) saved = *restore_text;
  const auto [kind, window_class] = focused_window_kind();
  const PasteKeys keys = kind.paste;
  if (foreground_) {
    log::info(log_target, "inject_text_inner: paste keys {} (window class {})", paste_keys_name(keys),
              window_class);
  }

  log::info(log_target, "inject_text_inner: setting clipboard with text (len={})", text.size());
  if (auto written = set_clipboard_text(clipboard, state_->clock, text); !written) {
    return std::unexpected("Failed to set clipboard: " + written.error().message);
  }
  // Read straight after our write, because any later copy changes the number and that is how
  // restore_now notices it.
  const std::uint64_t our_sequence = clipboard.sequence_number();
  // Shift+Insert pastes the PRIMARY selection: it gets the text too.
  std::optional<std::string> saved_primary;
  std::uint64_t our_primary_sequence = 0;
  // focused_window_kind answers Shift+Insert only when primary_state_ is set, so the PRIMARY
  // pointers need no null check in this block.
  if (keys == PasteKeys::shift_insert) {
    saved_primary = text_to_restore(*primary_state_);
    if (auto written = set_clipboard_text(*primary_, state_->clock, text); !written) {
      return std::unexpected("Failed to set clipboard: " + written.error().message);
    }
    our_primary_sequence = primary_->sequence_number();
  }
  log::info(log_target, "inject_text_inner: clipboard set successfully");

  state_->clock.sleep_for(settle_before_paste);
  log::info(log_target, "inject_text_inner: INJECTING flag set, about to send Cmd+V");

  std::expected<void, std::string> pasted;
  if (auto session = keys_.open_session(); !session) {
    pasted = std::unexpected(keys_.name() + " init failed: " + session.error());
  } else {
    const std::vector<VirtualKey> released = release_held_modifiers(keys_, **session);
    pasted = send_chord(**session, chord_of(keys));
    if (pasted) send_key_events(**session, released);
    (*session)->close();
  }
  log::info(log_target, "inject_text_inner: Cmd+V sent, INJECTING flag cleared");

  if (!pasted) return std::unexpected(pasted.error());  // the text stays on the clipboard
  // The two restores are independent: each has its own id, sequence and pending entry, and a copy
  // made to one selection does not stop the other from being restored.
  if (saved) restore_clipboard_later(state_, std::move(*saved), our_sequence);
  if (saved_primary) restore_clipboard_later(primary_state_, std::move(*saved_primary), our_primary_sequence);
  return keys;
}

void Injector::restore_clipboard_later(const std::shared_ptr<State>& state, std::string saved,
                                       std::uint64_t sequence) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state->mutex);
    id = ++state->next_id;
    state->pending = PendingRestore{id, std::move(saved), sequence};  // supersedes an earlier one
  }
  try {
    // The callback holds the State by shared pointer, so the State outlives an Injector destroyed
    // during the delay. It carries just the id and looks up the text when it runs, which lets a
    // later paste replace the entry.
    state->clock.run_later(restore_delay, [state, id] { restore_now(*state, id); });
  } catch (const std::exception& e) {
    log::warn(log_target, "Clipboard restore could not start: {}", e.what());
    std::lock_guard lock(state->mutex);
    // No callback will come for this id, so its entry goes, unless another paste has put its own
    // there since the lock was released.
    if (state->pending && state->pending->id == id) state->pending.reset();
  }
}

// Example: paste 1 is scheduled at 0 s and paste 2 at 0.5 s. The first callback runs at 1.2 s,
// finds id 2 pending and returns; the second runs at 1.7 s and puts the text back.
void Injector::restore_now(State& state, std::uint64_t id) {
  std::string saved;
  {
    std::lock_guard lock(state.mutex);
    if (!state.pending || state.pending->id != id) return;  // a later paste took it over
    // Taken out before the sequence check, so the entry is finished whether or not the text is
    // written back.
    PendingRestore pending = std::move(*state.pending);
    state.pending.reset();
    // Someone copied something since our write: that is the user's clipboard now.
    if (state.clipboard.sequence_number() != pending.sequence) return;
    // Carried out of the block so that the write, which may sleep between tries, runs without the
    // mutex and does not hold up a paste that needs it.
    saved = std::move(pending.saved);
  }
  (void)set_clipboard_text(state.clipboard, state.clock, saved);
}

namespace {

std::shared_ptr<Injector> system_injector() {
  // The injector refers to the clipboard and simulator; this keeps them alive with it.
  struct Owned {
    std::shared_ptr<platform::Clipboard> clipboard;
    std::shared_ptr<platform::KeySimulator> keys;
    // Declared last and therefore destroyed first, before the clipboard and simulator it refers
    // to.
    Injector injector;
  };
  auto clipboard = platform::clipboard();
  auto keys = platform::key_simulator();
  // The Injector's references point at the clipboard and simulator objects themselves, not at the
  // members of Owned, so moving Owned into its shared allocation leaves them valid.
  auto owned = std::make_shared<Owned>(Owned{clipboard, keys, Injector(*clipboard, *keys)});
  owned->injector.set_paste_target(platform::foreground_window(), platform::make_system_primary_selection());
  // Points at the injector but shares ownership of the whole Owned, so any holder of this pointer
  // keeps all three alive.
  return std::shared_ptr<Injector>(owned, &owned->injector);
}

platform::Installed<Injector> installed_injector(system_injector);

}  // namespace

std::shared_ptr<Injector> injector() { return installed_injector.get(); }

void set_injector(std::shared_ptr<Injector> injector) { installed_injector.set(std::move(injector)); }

// -Command has to stay last, because PowerShell takes everything after it as the command. The
// script is passed as one argument.
std::vector<std::string> powershell_arguments(std::string_view script) {
  return {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", std::string(script)};
}

std::expected<void, std::string> Injector::replace_word_selection(
    std::string_view text, const std::optional<std::string>& process_name,
    const std::optional<std::string>& restore_text) {
  // A missing process name also compares unequal and is pasted. On the Word path `restore_text`
  // goes unused, since the clipboard is not touched.
  if (process_name != "winword") return inject_text_inner(text, restore_text);
  log::info(log_target, "Word automation: replacing selection via COM ({} chars)", text.size());

  // The text travels in an environment variable instead of the script, so quotes, dollar signs and
  // line breaks in it are not parsed as PowerShell.
  platform::ProcessRequest request{
      .program = platform::powershell_program().string(),
      .args = powershell_arguments(word_replace_script),
      .environment = {{"QUILLO_WORD_TEXT", std::string(text)}},
      .timeout = word_automation_limit_,
      .no_window = true,
  };
  const std::shared_ptr<platform::Processes> runner = processes_ ? processes_ : platform::processes();
  auto result = runner->run(request);
  if (!result) return std::unexpected("Word automation failed: " + result.error());
  // Checked before the exit code, so that a process stopped at the limit is reported as a timeout.
  // The limit prints in its shortest form: 10000 ms as "10 s", 1500 ms as "1.5 s".
  if (result->timed_out) {
    return std::unexpected(fmt::format("Word automation failed: timed out after {:g} s",
                                       std::chrono::duration<double>(word_automation_limit_).count()));
  }
  if (result->exit_code != 0) {
    // Error output is preferred, then standard output, then a fixed phrase. Trimming comes before
    // the empty test, so stderr holding only a line break and stdout holding "No selection" give
    // "Word automation failed: No selection".
    std::string detail(text::trim(text::sanitize_utf8(result->stderr_text)));
    if (detail.empty()) detail = text::trim(text::sanitize_utf8(result->stdout_text));
    if (detail.empty()) detail = "Unknown Word automation failure";
    return std::unexpected("Word automation failed: " + detail);
  }
  log::info(log_target, "Word automation: replacement succeeded");
  return {};
}

}  // namespace quillo::injection
