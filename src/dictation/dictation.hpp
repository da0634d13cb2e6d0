#pragma once
// The dictation engine's state machine: the push-to-talk reservation that ties a press to the
// start it spawns, the start itself, the stop and the hands-free toggle, the resets and the
// commands of the pages, and the target application of a dictation.
//
// Every operation takes the application handle and reaches AppState through it. Locks are taken
// one member at a time, never across a wait; where several are held together the order is
// command_state, then dictation_state, then one of recording_stop, the dictation capture or
// aborted_session_id.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "account/user_types.hpp"
#include "dictation/types.hpp"
#include "platform/app_handle.hpp"
#include "platform/foreground.hpp"
#include "runtime/runtime.hpp"

namespace quillo::app {
struct AppState;
}

namespace quillo::dictation {

// ---- push-to-talk reservation ---------------------------------------------------------------------

// Draws the next token (the first is 1) and stores {token, not canceled}, replacing any earlier
// reservation.
std::uint64_t reserve_push_to_talk_start(app::AppState& state);
// Removes the reservation when it holds `token`.
void clear_push_to_talk_reservation(app::AppState& state, std::uint64_t token);

enum class ReservationTake { taken, taken_canceled, missing };
// Removes the reservation when it holds `token` and says whether it was canceled; missing (and
// nothing changes) when there is none or it holds another token.
ReservationTake take_push_to_talk_reservation(app::AppState& state, std::uint64_t token);

// ---- session ids and targets ------------------------------------------------------------------------

// The UNIX time now in whole nanoseconds, as plain decimal text (19 digits today).
std::string make_session_id();
// "[" + the first 8 characters of the id + "]", the prefix of a session's log lines.
std::string session_prefix(std::string_view session_id);

// True when abort_requested is set or aborted_session_id is this session.
bool is_session_aborted(app::AppState& state, std::string_view session_id);

// The executable's file name without its extension, lower-cased with the full Unicode rules: the
// part from the last "." of the file name on is cut, except that a name whose only "." is its
// first character stays whole.
std::string process_name_from_path(std::string_view path);

// The foreground window as a target; none when there is no foreground window, its rectangle or
// the query cannot be read, its title is not valid UTF-16, or both name and title are empty.
std::optional<DictationTarget> capture_foreground_target(platform::ForegroundWindow& window);
std::optional<DictationTarget> capture_foreground_target();  // the program's query
// The process name of that target ("winword"); none without a target or when it has no name.
std::optional<std::string> foreground_process_name();

// ---- start --------------------------------------------------------------------------------------

// Success also covers giving up quietly (a stale or canceled reservation, a stop during setup);
// a failure carries the message for the user.
using StartResult = std::expected<void, std::string>;

// Turns a request to dictate into a running dictation: with a push-to-talk reservation token or
// without one (hands-free, the page's command).
runtime::Task<StartResult> start(platform::AppHandle app, std::optional<std::uint64_t> token,
                                 bool hands_free);
// The start of the hands-free toggle: a failure is logged "Dictation start failed: {}" and sent
// as `dictation-error` (report_failed_start). The hotkeys' own starts are hotkey_actions'.
runtime::Task<void> toggle_start_task(platform::AppHandle app);

// The first enabled style with a matcher inside the lower-cased process name, else the first
// with one inside the lower-cased window title; none otherwise. An empty matcher matches all.
std::optional<account::WritingStyle> select_writing_style(const std::vector<account::WritingStyle>& styles,
                                                          const DictationTarget& target);
// Plays the error cue on a short thread of its own.
void spawn_error_cue();

// ---- stop, reset, toggle --------------------------------------------------------------------------

// Ends the recording phase at once from any thread: cancels a pending reservation, notes the stop
// time, raises the stop signal, stops the capture and returns the state to Idle. Never waits.
void stop_recording(const platform::AppHandle& app);

// The hands-free switch: nothing without an access token; stops a starting or recording
// dictation; otherwise spawns a task that shows the Vezov window (on the blocking pool) and then
// starts hands-free. Never waits.
void toggle_dictation(const platform::AppHandle& app);

// Undoes a start that reached Starting; always sends "idle".
void abort_start_to_idle(const platform::AppHandle& app);
// The general reset: back to Idle from any state, "idle" sent while the state lock is held.
void cleanup_and_reset(const platform::AppHandle& app);
// Logs "Forcing dictation reset: {reason}" and resets.
void force_dictation_reset(const platform::AppHandle& app, std::string_view reason);

// The sign-out's part: raises and drops the stop signal, stops and drops the capture and sets
// Idle without telling the pages (the sign-out sends no event).
void end_for_sign_out(app::AppState& state, runtime::Runtime& runtime);
// Clears abort_requested and the remembered aborted session.
void clear_abort(app::AppState& state);
// Marks the recording dictation's session (when one records) and every session still running as
// aborted: their text is not pasted.
void mark_aborted(app::AppState& state);
// Keeps `text` as what a paste of the last result pastes (a dictation's text or a Vaver Avor's).
void set_last_result(app::AppState& state, std::string text);
// Forgets the last paste (its process, time and text): the next text is not joined to it.
void forget_last_injection(app::AppState& state);

// Commands of the pages.
void stop_dictation(const platform::AppHandle& app);
void abort_dictation_processing(const platform::AppHandle& app);
// "idle", "starting" or "recording" (never "processing").
std::string get_dictation_state(app::AppState& state);

}  // namespace quillo::dictation
