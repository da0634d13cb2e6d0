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
#include <vector>

#include "platform/blocking_clock.hpp"
#include "platform/clipboard.hpp"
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

class Injector {
 public:
  // The clipboard, simulator and clock must outlive every pending clipboard restore. Without a
  // process runner, Word replacement uses the machine's (platform::processes()).
  Injector(platform::Clipboard& clipboard, platform::KeySimulator& keys,
           platform::BlockingClock& clock = platform::system_blocking_clock(),
           std::shared_ptr<platform::Processes> processes = nullptr);

  // Pastes `text` into the focused application. The user's clipboard text comes back 1.2 s
  // later unless the user copied something meanwhile; a paste during a pending restore takes
  // that restore over, so the user's own text is what comes back in the end.
  std::expected<void, std::string> inject_text_inner(std::string_view text);
  // The same, but the text that comes back 1.2 s later is `restore_text` (when given) instead of
  // what the paste found: for a caller that had already put something of its own there.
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

  static void restore_clipboard_later(const std::shared_ptr<State>& state, std::string saved,
                                      std::uint64_t sequence);
  static void restore_now(State& state, std::uint64_t id);

  platform::KeySimulator& keys_;
  std::shared_ptr<State> state_;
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
