#pragma once
// Text injection: every paste of the program puts its text on the clipboard, simulates Ctrl+V
// in the focused application and puts the user's clipboard text back 1.2 s later. Also the two
// key operations shared by every simulated shortcut (releasing the modifiers the user holds and
// pressing them again afterwards), and the replacement of a selection in Word.
//
// Synchronous: a paste blocks its caller for at least 50 ms, a Word replacement until its
// PowerShell process has ended.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/blocking_clock.hpp"
#include "platform/clipboard.hpp"
#include "platform/foreground.hpp"
#include "platform/keys.hpp"
#include "platform/processes.hpp"

namespace quillo::injection {

// Releases Alt, Shift and the Windows key where the asynchronous key state shows them down, in
// that order, and lists what it released (a held right Windows key is released as the left one).
// Ctrl is not examined. A failed release is ignored; the key is listed all the same.
std::vector<platform::VirtualKey> release_held_modifiers(platform::KeySimulator& keys,
                                                         platform::KeySession& session);
// Presses the listed keys again, in order; failures are ignored.
void send_key_events(platform::KeySession& session, std::span<const platform::VirtualKey> keys);

// The keys that paste. Ctrl+V everywhere but in terminal emulators, which take Ctrl+Shift+V;
// xterm and urxvt take Shift+Insert, which pastes the PRIMARY selection.
enum class PasteKeys { ctrl_v, ctrl_shift_v, shift_insert };
// How a selection is copied: Ctrl+C, Ctrl+Shift+C in terminal emulators (Ctrl+C is their
// interrupt), and no key at all where the selection is the PRIMARY selection, read directly.
enum class CopyKeys { ctrl_c, ctrl_shift_c, primary };

// What the program needs to know of a kind of window: the keys that paste into it and copy from
// it, and whether it is a terminal for the spacing and joining rules of dictation.
struct WindowKind {
  PasteKeys paste = PasteKeys::ctrl_v;
  CopyKeys copy = CopyKeys::ctrl_c;
  bool terminal = false;
  bool operator==(const WindowKind&) const = default;
};
// The kind of a window with these class names (X11: the instance and class of WM_CLASS),
// compared without regard to letter case; where no class is known, the kind its process name
// (lower case, without extension, compared as it is) names. Every other window is an ordinary one.
WindowKind window_kind(std::span<const std::string> window_classes, std::string_view process_name = {});
// True when the process name (lower case, without extension) is a terminal's: a terminal
// emulator's or a Windows console's.
bool is_terminal_process(std::string_view process_name);
// "Ctrl+V", "Ctrl+Shift+V", "Shift+Insert".
std::string_view paste_keys_name(PasteKeys keys);
// Presses the copy keys (nothing for PRIMARY); the first failure ends it, as "Key press failed:
// {}", "Key click failed: {}" or "Key release failed: {}".
std::expected<void, std::string> send_copy_keys(platform::KeySession& session, CopyKeys keys);
// "Ctrl+C", "Ctrl+Shift+C", "PRIMARY".
std::string_view copy_keys_name(CopyKeys keys);

class Injector {
 public:
  // The clipboard, simulator and clock must outlive every pending clipboard restore. Without a
  // process runner, Word replacement uses the machine's (platform::processes()).
  Injector(platform::Clipboard& clipboard, platform::KeySimulator& keys,
           platform::BlockingClock& clock = platform::system_blocking_clock(),
           std::shared_ptr<platform::Processes> processes = nullptr);

  // Pastes `text` into the focused application and answers the keys that pasted it. Every paste
  // of the program goes through here. The user's clipboard text comes back 1.2 s later unless the
  // user copied something meanwhile; a paste during a pending restore takes that restore over, so
  // the user's own text is what comes back in the end. When `restore_text` is given, that is the
  // text that comes back instead of what the paste found: for a caller that had already put
  // something of its own there.
  std::expected<PasteKeys, std::string> paste(std::string_view text,
                                              const std::optional<std::string>& restore_text = {});
  // The same, for callers that need not know the keys.
  std::expected<void, std::string> inject_text_inner(std::string_view text);
  std::expected<void, std::string> inject_text_inner(std::string_view text,
                                                     const std::optional<std::string>& restore_text);

  // Puts `text` in place of the selection. For the process "winword" (exactly: names arrive in
  // lower case without extension) Word replaces it through its automation interface in a hidden
  // PowerShell, which gets the text only in its environment; every other target is pasted.
  // The PowerShell process is killed after the Word automation limit (10 s).
  std::expected<void, std::string> replace_word_selection(
      std::string_view text, const std::optional<std::string>& process_name,
      const std::optional<std::string>& restore_text = {});
  void set_word_automation_limit(std::chrono::milliseconds limit) { word_automation_limit_ = limit; }

  // Where the paste keys depend on the focused window (terminals on X11): the query that names
  // the window, and the PRIMARY selection that Shift+Insert pastes, which then gets the text too
  // and has its own text back 1.2 s later like the clipboard. Without them every paste is Ctrl+V.
  void set_paste_target(std::shared_ptr<platform::ForegroundWindow> foreground,
                        std::shared_ptr<platform::Clipboard> primary);
  // The kind of the focused window, with its last class name for log lines ("unknown" without
  // one): an ordinary window without the query. Without the PRIMARY selection, a window that
  // pastes with Shift+Insert gets Ctrl+Shift+V instead; its copy stays PRIMARY, which no key does.
  std::pair<WindowKind, std::string> focused_window_kind();
  // The PRIMARY selection given with the paste target; null without one.
  std::shared_ptr<platform::Clipboard> primary_selection() const { return primary_; }

  platform::Clipboard& clipboard() { return state_->clipboard; }
  platform::KeySimulator& keys() { return keys_; }
  platform::BlockingClock& clock() { return state_->clock; }

 private:
  struct PendingRestore {
    std::uint64_t id = 0;
    std::string saved;
    std::uint64_t sequence = 0;  // the clipboard's sequence number right after our write
  };
  // Shared with the restore threads.
  struct State {
    platform::Clipboard& clipboard;
    platform::BlockingClock& clock;
    std::mutex mutex;
    std::optional<PendingRestore> pending;
    std::uint64_t next_id = 0;
  };

  // What to bring back after a paste on `state`'s clipboard: its text now, or the text an earlier
  // paste's pending restore would bring back.
  static std::optional<std::string> text_to_restore(State& state);
  static void restore_clipboard_later(const std::shared_ptr<State>& state, std::string saved,
                                      std::uint64_t sequence);
  static void restore_now(State& state, std::uint64_t id);

  platform::KeySimulator& keys_;
  std::shared_ptr<State> state_;
  std::shared_ptr<platform::ForegroundWindow> foreground_;
  std::shared_ptr<platform::Clipboard> primary_;
  std::shared_ptr<State> primary_state_;  // set with primary_
  std::shared_ptr<platform::Processes> processes_;
  std::chrono::milliseconds word_automation_limit_{10'000};
};

// The program's one injector, on the machine's clipboard and key simulator (platform::clipboard(),
// platform::key_simulator()). Every paste goes through it, so a restore still pending is seen by
// the next paste, whoever makes it.
std::shared_ptr<Injector> injector();
// Installs another (tests); null goes back to the machine's.
void set_injector(std::shared_ptr<Injector> injector);

// The PowerShell arguments that run `script` hidden and without a profile.
std::vector<std::string> powershell_arguments(std::string_view script);

// Puts `text` on the clipboard, trying to open it up to six times, 5 ms apart.
std::expected<void, platform::ClipboardError> set_clipboard_text(platform::Clipboard& clipboard,
                                                                 platform::BlockingClock& clock,
                                                                 std::string_view text);

}  // namespace quillo::injection
