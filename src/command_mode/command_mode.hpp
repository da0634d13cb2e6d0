#pragma once
// Command mode ("Vaver Avor"): the selected text of the focused application is rewritten by a
// spoken instruction. This header holds the state operations (claim, stop, abort, reset, the
// state query), the selection capture and its clipboard helpers, the start, the session with its
// companion tasks, and the request to the web service.
//
// Every Vaver Avor takes a session number from AppState::command_session_seq when it claims the
// state; it is current while the counter still holds that number. A later claim, an abort or a
// forced reset moves the counter on, and a session that is no longer current never writes
// command_state or command_stop and sends no `command-state`.
//
// Locks: command_state is taken before dictation_state where both are held (the claim), and
// before command_stop where the state's end and the stop signal's removal must be one step (so a
// newer Vaver Avor's stop signal is never dropped by an older one). No lock is held across a wait.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_state_fwd.hpp"
#include "audio/audio.hpp"
#include "command_mode/types.hpp"
#include "dictation/capture_pipeline.hpp"
#include "dictation/errors.hpp"
#include "injection/injection.hpp"
#include "json/json.hpp"
#include "platform/app_handle.hpp"
#include "platform/blocking_clock.hpp"
#include "platform/clipboard.hpp"
#include "platform/keys.hpp"
#include "platform/processes.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop_signal.hpp"
#include "stt/stt.hpp"

namespace quillo::command_mode {

inline constexpr std::string_view log_target = "quillovoice_lib::command";

// Every `command-error` the program sends goes out here, to every window; `line` (when given) is
// logged at error level first.
void report_error(const platform::AppHandle& app, std::string_view message,
                  std::optional<dictation::ErrorLine> line = std::nullopt);

// What command mode uses of the desktop. A field left empty means the machine's own (see
// machine_services); tests install fakes with set_command_services.
struct CommandServices {
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<platform::KeySimulator> keys;
  platform::BlockingClock* clock = nullptr;
  std::shared_ptr<platform::Processes> processes;
  // The process name of the foreground application ("winword"), none without one.
  std::function<std::optional<std::string>()> foreground_process;
  // The accessibility read of the focused element's selection.
  std::function<std::optional<std::string>()> read_selected_text;
  // The kind of the focused window (its copy keys) and its class name for the log.
  std::function<std::pair<injection::WindowKind, std::string>()> focused_window_kind;
  // The PRIMARY selection, where windows such as xterm keep what is selected; may be null.
  std::shared_ptr<platform::Clipboard> primary;
  std::function<void()> play_start_cue;
  std::function<void()> play_stop_cue;
  // The focused field's whole text (none when it cannot be read).
  std::function<std::optional<std::string>()> read_field_text;
  // Puts the text in place of the selection (Word automation for "winword", else a paste). A
  // paste brings `restore_text` back onto the clipboard 1.2 s later, unless something was
  // copied meanwhile.
  std::function<std::expected<void, std::string>(std::string_view text,
                                                 const std::optional<std::string>& process,
                                                 const std::optional<std::string>& restore_text)>
      replace_selection;
  // How long the Word selection read may run before its PowerShell is killed.
  std::chrono::milliseconds word_read_limit{3000};
};

// The installed services with every empty field filled from the machine's.
CommandServices command_services();
void set_command_services(CommandServices services);  // an empty record goes back to the machine's

// ---- state

// "cmd-" and the nanoseconds since the UNIX epoch.
std::string make_session_id();
std::string make_session_id(std::chrono::system_clock::time_point now);

bool is_current(const app::AppState& state, std::uint64_t session_seq);

// The claim of a start: under command_state's lock (and within it dictation_state's) refuses
// "Vaver Avor is already active" or "Cannot use Vaver Avor while dictating"; otherwise sets
// Copying, moves command_session_seq on and returns the new session number. A refused claim
// changes nothing.
std::expected<std::uint64_t, std::string> claim_command_state(app::AppState& state);

// The session's own moves, each made only while `session_seq` is current; false when stale.
bool enter_recording(app::AppState& state, std::uint64_t session_seq, std::string selected_text);
bool enter_processing(app::AppState& state, std::uint64_t session_seq);
// Idle, command_stop emptied and `command-state` "idle" sent, only while current.
bool end_if_current(const platform::AppHandle& app, std::uint64_t session_seq);

// The forced reset of the command hotkey's press for a Vaver Avor left over from an earlier
// press: logs "Forcing Vaver Avor reset: {}", moves the counter on, fires and drops command_stop,
// stops and releases the Vaver Avor capture, sets Idle and sends `command-state` "idle".
void force_reset_command(const platform::AppHandle& app, std::string_view reason);

// Ends the recording (hotkey release, `stop_command`, update preparation): clears the command
// pressed flag, fires and drops command_stop, halts and releases the Vaver Avor capture (its device
// stops on the blocking pool), and plays the stop cue when the state was Recording.
// Changes no state and sends no event; never waits.
void stop_command_recording(const platform::AppHandle& app);
// Page command stop_command.
void stop_command(const platform::AppHandle& app);
// Page command abort_command_processing: only while Processing, the running session is made
// stale, the state becomes Idle, `command-state` "idle" is sent and the stop cue plays.
void abort_command_processing(const platform::AppHandle& app);
// Page command get_command_state: "idle", "copying", "recording" or "processing".
std::string get_command_state(const app::AppState& state);

// Back to Idle for the start's failures: the saved clipboard text goes back first (when given),
// then Idle, command_stop emptied, `command-state` "idle".
void reset_command_to_idle(const platform::AppHandle& app, const std::optional<std::string>& saved_clipboard);
// The form for a failed selection read, whose clipboard is already back.
void reset_command_to_idle(const platform::AppHandle& app);

// The sign-out's part: Idle, command_stop dropped without being raised (a waiting recording sees
// its signal closed), the Vaver Avor capture stopped and released; sends no event.
void end_for_sign_out(app::AppState& state, runtime::Runtime& runtime);

// ---- selection capture

struct CopiedSelection {
  std::string text;                            // as read, never blank
  std::optional<std::string> saved_clipboard;  // the clipboard's text before the read
};

// Reads the selection: Word through PowerShell (when Word is in front), accessibility, a
// simulated Ctrl+C with three clipboard reads (after 100, 200 and 300 ms), accessibility again.
// Blocks the calling thread.
std::expected<CopiedSelection, std::string> copy_selection();
std::expected<CopiedSelection, std::string> copy_selection(const CommandServices& services);

// The Word selection through PowerShell; none when Word's way gave nothing usable.
std::optional<std::string> read_word_selection(const CommandServices& services);
// The second accessibility read (the clipboard's text is put back before returning a text).
std::optional<CopiedSelection> read_selected_text_fallback(const CommandServices& services,
                                                           const std::optional<std::string>& saved_clipboard);
std::expected<void, platform::ClipboardError> write_clipboard_text(std::string_view text);
std::expected<void, platform::ClipboardError> write_clipboard_text(const CommandServices& services,
                                                                   std::string_view text);
void restore_clipboard_now(const std::optional<std::string>& saved_clipboard);
void restore_clipboard_now(const CommandServices& services,
                           const std::optional<std::string>& saved_clipboard);

// The one-line PowerShell script that prints Word's selection.
extern const std::string_view word_selection_script;

// A text for a log line: quoted with escapes, cut at `limit` bytes on a character boundary.
std::string log_excerpt(std::string_view text, std::size_t limit);

// ---- start and session
inline constexpr std::size_t max_selection_utf16 = 10000;
inline constexpr std::chrono::seconds command_request_limit{30};

struct StartOptions {
  // Started by the command hotkey's press: a key already up when the stop signal is made counts
  // as a release during the selection read.
  bool from_hotkey = false;
};

// Starts a Vaver Avor and hands it to its session. Success also when the start told the user
// itself (hotkey released during the read, selection too long); otherwise the error text.
runtime::Task<std::expected<void, std::string>> start_command_mode(platform::AppHandle app,
                                                                   StartOptions options = {});

// What the start hands to the session; the session owns all of it.
struct CommandSession {
  platform::AppHandle app;
  std::string session_id;
  std::uint64_t session_seq = 0;
  std::string selected_text;
  std::optional<std::string> saved_clipboard;
  runtime::StopSignalReceiver stop;
  bool already_stopped = false;
  std::uint32_t sample_rate = 16000;
  runtime::Receiver<stt::SttEvent> events;
  runtime::SignalSender stt_close;
  runtime::TaskHandle<void> sender_task;
  runtime::TaskHandle<void> receiver_task;
  runtime::SignalSender bridge_stop;
  runtime::WatchSender<bool> snapshot_request;
  runtime::OneshotReceiver<dictation::RingSnapshot> snapshot_reply;
  runtime::WatchSender<bool> level_stop;
};

runtime::Task<void> run_command_session(CommandSession session);

// The capture's ring buffer and audio bridge are the dictation's (dictation/capture_pipeline.hpp).
// `audio-level` every 33 ms and the tray waveform, until stopped; then the tray icon settles.
runtime::Task<void> command_level_task(platform::AppHandle app, runtime::WatchReceiver<bool> stop,
                                       std::shared_ptr<audio::AudioLevel> level);

// The lines around the selection in the focused field's text.
struct SelectionContext {
  std::optional<std::string> before;
  std::optional<std::string> after;
};
SelectionContext selection_context(const std::optional<std::string>& field_text, std::string_view selected);

// {"text", "instruction", "beforeContext"?, "afterContext"?}
json::OrderedJson command_request_body(std::string_view selected, std::string_view instruction,
                                       const SelectionContext& context);

// POST "{api_url}/command": the result text or the failure message.
runtime::Task<std::expected<std::string, std::string>> request_command(std::string api_url, std::string jwt,
                                                                       json::OrderedJson body);

// The answer with the selection's leading and trailing white space carried over.
std::string preserve_selection_whitespace(std::string_view selected, std::string_view result,
                                          const std::optional<std::string>& process);

}  // namespace quillo::command_mode
