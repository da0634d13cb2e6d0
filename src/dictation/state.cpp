// The push-to-talk reservation, session ids, the abort test and the target application.
#include <chrono>
#include <string>

#include "dictation/dictation.hpp"
#include "dictation/engine.hpp"
#include "json/json.hpp"
#include "platform/event_names.hpp"
#include "platform/shell.hpp"
#include "platform/shell_events.hpp"
#include "runtime/thread_rules.hpp"
#include "text/text.hpp"

namespace quillo::dictation {

using detail::engine_of;

namespace detail {

void transition(const platform::AppHandle& app, Shown shown) {
  // The names are indexed by the numeric value of Shown, so their order must follow its
  // enumerators and a new enumerator needs a name here.
  constexpr std::string_view names[] = {"idle", "starting", "recording", "processing"};
  platform::emit_text(app, platform::events::dictation_state, names[static_cast<std::size_t>(shown)]);
}

// For callers inside the state's lock: the event is emitted before they release it, so events keep
// the order of the state changes.
void transition(const platform::AppHandle& app, DictationState& held, DictationState next, Shown shown) {
  held = std::move(next);
  transition(app, shown);
}

void transition(const platform::AppHandle& app, DictationState next, Shown shown) {
  engine_of(app).dictation_state.with(
      [&](DictationState& held) { transition(app, held, std::move(next), shown); });
}

}  // namespace detail

void clear_abort(app::AppState& state) {
  engine_of(state).abort_requested.store(false);
  engine_of(state).aborted_session_id.set(std::nullopt);
}

// Must run before the stop that sets the state to idle, since the id is stored only while
// recording. The flag is raised in every state.
void mark_aborted(app::AppState& state) {
  engine_of(state).dictation_state.with([&](const DictationState& s) {
    if (s.is_recording()) engine_of(state).aborted_session_id.set(s.session_id);
  });
  engine_of(state).abort_requested.store(true);
}

void set_last_result(app::AppState& state, std::string text) {
  engine_of(state).last_result.set(std::move(text));
}

void forget_last_injection(app::AppState& state) {
  engine_of(state).last_injection.set(std::nullopt);
  engine_of(state).last_injected_text.set(std::nullopt);
}

// Ends the dictation without an event to the pages. Taking the stop sender empties its slot, so a
// later stop finds none to raise.
void end_for_sign_out(app::AppState& state, runtime::Runtime& runtime) {
  if (auto stop = engine_of(state).recording_stop.take()) stop->raise();
  state.captures.stop(audio::CaptureSlot::dictation, runtime);
  engine_of(state).dictation_state.set(DictationState::idle());
}

std::uint64_t reserve_push_to_talk_start(app::AppState& state) {
  // fetch_add gives the value before the addition: a counter at 4 yields token 5. The new
  // reservation replaces a pending one, whose token then no longer matches.
  const std::uint64_t token = engine_of(state).push_to_talk_counter.fetch_add(1) + 1;
  engine_of(state).push_to_talk_reservation.set(PushToTalkReservation{token, false});
  return token;
}

// A late clear from an older press changes nothing: token 5 leaves a reservation with token 6 in
// place.
void clear_push_to_talk_reservation(app::AppState& state, std::uint64_t token) {
  engine_of(state).push_to_talk_reservation.with([&](std::optional<PushToTalkReservation>& r) {
    if (r && r->token == token) r.reset();
  });
}

// The token check and the removal share one lock, so a reservation is taken once and a second take
// gets `missing`. A key release before the take shows as `taken_canceled`.
ReservationTake take_push_to_talk_reservation(app::AppState& state, std::uint64_t token) {
  return engine_of(state).push_to_talk_reservation.with([&](std::optional<PushToTalkReservation>& r) {
    if (!r || r->token != token) return ReservationTake::missing;
    const bool canceled = r->canceled;
    r.reset();
    return canceled ? ReservationTake::taken_canceled : ReservationTake::taken;
  });
}

std::string make_session_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

std::string session_prefix(std::string_view session_id) {
  return "[" + std::string(session_id.substr(0, 8)) + "]";
}

// With the flag up every id counts as aborted; otherwise only the stored id does, and nothing
// matches when none is stored.
bool is_session_aborted(app::AppState& state, std::string_view session_id) {
  if (engine_of(state).abort_requested.load()) return true;
  return engine_of(state).aborted_session_id.with(
      [&](const std::optional<std::string>& id) { return id && *id == session_id; });
}

namespace {

// Strict UTF-16 to UTF-8: none when a surrogate is unpaired.
std::optional<std::string> utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // index then skips the second unit.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    text::append_utf8(out, c);
  }
  return out;
}

// The window text is read into a buffer of 255 units with its terminator.
constexpr std::size_t max_title_units = 254;

}  // namespace

// Only the last extension goes: "C:\Apps\Tool.v2.EXE" gives "tool.v2". A name whose only dot comes
// first, such as ".tool", stays whole, and a path ending in a slash gives an empty name.
std::string process_name_from_path(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name != "..") {
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  }
  return text::to_lower(name);
}

std::optional<DictationTarget> capture_foreground_target(platform::ForegroundWindow& window) {
  auto current = window.current();
  if (!current || !*current) return std::nullopt;
  const platform::ForegroundInfo& info = **current;
  if (!info.rect) return std::nullopt;
  auto title = utf16_to_utf8(std::u16string_view(info.title).substr(0, max_title_units));
  if (!title) return std::nullopt;
  std::string process_name;
  if (info.process_path) {
    // A path that fails to convert only leaves the name empty, while an invalid title has already
    // ended the capture. A target needs at least one of the two to be non-empty.
    if (auto path = utf16_to_utf8(*info.process_path)) process_name = process_name_from_path(*path);
  }
  if (process_name.empty() && title->empty()) return std::nullopt;
  return DictationTarget{std::move(process_name), std::move(*title), info.process_id};
}

std::optional<DictationTarget> capture_foreground_target() {
  runtime::assert_may_block("dictation::capture_foreground_target");
  return capture_foreground_target(*platform::foreground_window());
}

std::optional<std::string> foreground_process_name() {
  std::optional<DictationTarget> target = capture_foreground_target();
  if (!target || target->process_name.empty()) return std::nullopt;
  return std::move(target->process_name);
}

}  // namespace quillo::dictation
