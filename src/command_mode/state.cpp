// The Vaver Avor state: the claim, the session's own moves, the forced reset, stop, abort, the
// state query and the reset to idle; and the services record.
#include <fmt/core.h>

#include "app/app_state.hpp"
#include "audio/audio.hpp"
#include "command_mode/command_mode.hpp"
#include "command_mode/mode_fields.hpp"
#include "context/context.hpp"
#include "dictation/dictation.hpp"
#include "injection/injection.hpp"
#include "log/log.hpp"
#include "platform/event_names.hpp"
#include "platform/installed.hpp"
#include "platform/shell.hpp"
#include "platform/shell_events.hpp"
#include "text/text.hpp"

namespace quillo::command_mode {

using detail::mode_of;
namespace {

// The installed record; its empty members are filled with the machine's at each use.
platform::Installed<const CommandServices> installed_services([] {
  // Starts with an empty record, so until set_command_services runs, command_services takes each
  // member from the machine.
  return std::make_shared<const CommandServices>();
});

// A null handle skips the event; the state change made before the call still stands.
void emit_state(const platform::AppHandle& app, std::string_view name) {
  if (app) platform::emit_text(app, platform::events::command_state, name);
}

// The device stops on the blocking pool: the stops of the hotkeys run on the keyboard hook's thread.
void halt_and_release(const platform::AppHandle& app) {
  app->state<app::AppState>().captures.stop(audio::CaptureSlot::command, app->runtime());
}

// Starts the stop cue from the run time, not on the caller's thread, which may be the keyboard
// hook's: creating the cue's thread can take milliseconds on a busy machine.
runtime::Task<void> start_stop_cue() {
  command_services().play_stop_cue();
  co_return;
}

}  // namespace

void report_error(const platform::AppHandle& app, std::string_view message,
                  std::optional<dictation::ErrorLine> line) {
  if (line) log::error(line->target, "{}", line->text);
  platform::emit_text(app, platform::events::command_error, message);
}

// Works on a copy, so the installed record keeps its empty members and the defaults are looked up
// afresh at each call. A record with only some members set is therefore enough: those are used as
// they are and the rest come from the machine.
CommandServices command_services() {
  CommandServices s = *installed_services.get();
  if (!s.clipboard) s.clipboard = platform::clipboard();
  if (!s.keys) s.keys = platform::key_simulator();
  if (!s.clock) s.clock = &platform::system_blocking_clock();
  if (!s.processes) s.processes = platform::processes();
  if (!s.foreground_process) s.foreground_process = dictation::foreground_process_name;
  if (!s.read_selected_text) s.read_selected_text = [] { return context::read_selected_text(); };
  if (!s.focused_window_kind)
    s.focused_window_kind = [] { return injection::injector()->focused_window_kind(); };
  if (!s.primary) s.primary = injection::injector()->primary_selection();
  if (!s.read_field_text) s.read_field_text = [] { return context::read_text_guarded().field_text; };
  if (!s.replace_selection) {
    s.replace_selection = [](std::string_view text, const std::optional<std::string>& process,
                             const std::optional<std::string>& restore_text) {
      return injection::injector()->replace_word_selection(text, process, restore_text);
    };
  }
  if (!s.play_start_cue) s.play_start_cue = audio::spawn_start_cue;
  if (!s.play_stop_cue) s.play_stop_cue = audio::spawn_stop_cue;
  return s;
}

// Replaces the whole record and does not merge it with the earlier one: a member left empty here
// falls back to the machine's. Copies that command_services already handed out keep their old
// members.
void set_command_services(CommandServices services) {
  installed_services.set(std::make_shared<const CommandServices>(std::move(services)));
}

// Counts nanoseconds since the clock's epoch: a time 1.5 s after it gives "cmd-1500000000". Equal
// times give equal ids, so currency is judged by the session number and not by this text.
std::string make_session_id(std::chrono::system_clock::time_point now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return fmt::format("cmd-{}", ns);
}

std::string make_session_id() { return make_session_id(std::chrono::system_clock::now()); }

// Call it while holding the command state when a write depends on the answer. The methods here
// move the number only under that lock, so the answer then holds until the write is done.
bool is_current(const app::AppState& state, std::uint64_t session_seq) {
  return state.command.command_session_seq() == session_seq;
}

std::expected<std::uint64_t, std::string> claim_command_state(app::AppState& state) {
  // The tests and the write share one lock, so of two starts that race only one finds the state
  // idle; the other gets the error text and changes nothing.
  return mode_of(state).command_state.with(
      [&](CommandState& command) -> std::expected<std::uint64_t, std::string> {
        if (!command.is_idle()) return std::unexpected(std::string("Vaver Avor is already active"));
        const bool dictating = !state.dictation.dictation_state().is_idle();
        if (dictating) return std::unexpected(std::string("Cannot use Vaver Avor while dictating"));
        command = CommandState::copying;
        // Moved here, under the state's lock, so a refused start leaves a running one current.
        return mode_of(state).command_session_seq.fetch_add(1) + 1;
      });
}

// False means that another claim or a reset has moved the number; the state is then left untouched
// and the caller should not go on as the owner.
bool enter_recording(app::AppState& state, std::uint64_t session_seq, std::string selected_text) {
  return mode_of(state).command_state.with([&](CommandState& command) {
    if (!is_current(state, session_seq)) return false;
    command = CommandState::recording_with(std::move(selected_text));
    return true;
  });
}

bool enter_processing(app::AppState& state, std::uint64_t session_seq) {
  return mode_of(state).command_state.with([&](CommandState& command) {
    if (!is_current(state, session_seq)) return false;
    // Assigns the whole record, which also drops the selected text that recording held. A session
    // that still needs the text must take its copy before this call.
    command = CommandState::processing;
    return true;
  });
}

bool end_if_current(const platform::AppHandle& app, std::uint64_t session_seq) {
  auto& state = app->state<app::AppState>();
  std::optional<runtime::StopSignalSender> dropped;
  const bool current = mode_of(state).command_state.with([&](CommandState& command) {
    if (!is_current(state, session_seq)) return false;
    command = CommandState::idle;
    // Taken under the same lock as the state change, so no new claim can come between the two. The
    // sender is destroyed only after the lock is released, so whatever its closing wakes does not
    // run while the state is held.
    dropped = mode_of(state).command_stop.take();
    return true;
  });
  dropped.reset();
  if (current) emit_state(app, "idle");
  return current;
}

// Works from every state and asks for no session number, unlike end_if_current.
void force_reset_command(const platform::AppHandle& app, std::string_view reason) {
  auto& state = app->state<app::AppState>();
  log::warn(log_target, "Forcing Vaver Avor reset: {}", reason);
  std::optional<runtime::StopSignalSender> stop;
  mode_of(state).command_state.with([&](CommandState& command) {
    // Makes the running session stale: if it holds 7, the counter becomes 8 and its later
    // enter_recording, enter_processing and end_if_current calls return false. The next claim gets
    // 9.
    mode_of(state).command_session_seq.fetch_add(1);
    command = CommandState::idle;
    stop = mode_of(state).command_stop.take();
  });
  // Raised before it is dropped, so a waiting recording gets a real stop and not just a closed
  // signal. Both happen outside the lock.
  if (stop) stop->raise();
  stop.reset();
  halt_and_release(app);
  emit_state(app, "idle");
}

// Leaves the state and the session number alone: the session stays current and can still move
// itself on with enter_processing.
void stop_command_recording(const platform::AppHandle& app) {
  app::AppState& state = app->state<app::AppState>();
  state.hotkeys.clear_pressed(hotkeys::HeldAction::command);
  // Read before the signal is raised, because the session may leave recording as soon as it is
  // woken, and the cue would then be missed.
  const bool recording = mode_of(state).command_state.with(
      [](const CommandState& command) { return command.kind == CommandState::Kind::recording; });
  // Taking the sender empties the slot, so a second stop finds nothing to raise.
  if (std::optional<runtime::StopSignalSender> stop = mode_of(state).command_stop.take()) stop->raise();
  halt_and_release(app);
  if (recording) app->runtime().spawn(start_stop_cue());
}

void stop_command(const platform::AppHandle& app) { stop_command_recording(app); }

void abort_command_processing(const platform::AppHandle& app) {
  auto& state = app->state<app::AppState>();
  state.hotkeys.clear_pressed(hotkeys::HeldAction::command);
  // Test and change share one lock. If the session ends itself first, the state is no longer
  // processing, and the abort returns without a second idle event or a cue.
  const bool aborted = mode_of(state).command_state.with([&](CommandState& command) {
    if (command.kind != CommandState::Kind::processing) return false;
    mode_of(state).command_session_seq.fetch_add(1);  // before the state becomes Idle
    command = CommandState::idle;
    return true;
  });
  if (!aborted) return;
  { [[maybe_unused]] auto dropped = mode_of(state).command_stop.take(); }
  halt_and_release(app);
  emit_state(app, "idle");
  command_services().play_stop_cue();
}

std::string get_command_state(const app::AppState& state) {
  return std::string(state.command.command_state().name());
}

void reset_command_to_idle(const platform::AppHandle& app,
                           const std::optional<std::string>& saved_clipboard) {
  // Comes before the state turns idle: claim_command_state refuses new starts until then, so none
  // can begin copying while the old clipboard is being put back.
  restore_clipboard_now(saved_clipboard);
  reset_command_to_idle(app);
}

// Sets idle whichever session is current, and neither moves the number nor raises the stop: the
// sender is only dropped. A caller that may have been overtaken needs end_if_current instead.
void reset_command_to_idle(const platform::AppHandle& app) {
  auto& state = app->state<app::AppState>();
  std::optional<runtime::StopSignalSender> dropped;
  mode_of(state).command_state.with([&](CommandState& command) {
    command = CommandState::idle;
    dropped = mode_of(state).command_stop.take();
  });
  dropped.reset();
  emit_state(app, "idle");
}

// Takes the state and the run time in place of an app handle, and sends no idle event.
void end_for_sign_out(app::AppState& state, runtime::Runtime& runtime) {
  mode_of(state).command_state.set(CommandState::idle);
  // Dropped unsent: a waiting Vaver Avor recording sees its signal closed.
  mode_of(state).command_stop.set(std::nullopt);
  state.captures.stop(audio::CaptureSlot::command, runtime);
}

std::string log_excerpt(std::string_view text, std::size_t limit) {
  // Cut first and quoted afterwards, so the limit applies to the text itself and not to what the
  // quoting adds.
  return log::quoted(text::truncate_at_char_boundary(text, limit));
}

}  // namespace quillo::command_mode
