#pragma once
// The dictation engine's share of AppState (AppState::dictation): the state machine, the current
// dictation's stop signal, the push-to-talk reservation, the time of the last stop, the abort
// marks, the last result and the last paste. The fields are private: the engine's operations
// (src/dictation/) are their only writers and reach them through detail::fields, which only the
// engine's own header defines; every other module reads copies through the accessors below.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/guarded.hpp"
#include "dictation/types.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop_signal.hpp"

namespace quillo::dictation {

struct EngineFields {
  app::Guarded<DictationState> dictation_state;
  app::Guarded<std::optional<runtime::StopSignalSender>> recording_stop;  // the current dictation's
  app::Guarded<std::optional<PushToTalkReservation>> push_to_talk_reservation;
  std::atomic<std::uint64_t> push_to_talk_counter{0};
  app::Guarded<std::optional<runtime::TimePoint>>
      recording_stopped_at;  // set by every stop, taken by the session
  app::Guarded<std::optional<std::string>> aborted_session_id;
  std::atomic<bool> abort_requested{false};
  app::Guarded<std::string> last_result;
  app::Guarded<std::optional<std::pair<std::string, runtime::TimePoint>>> last_injection;  // process, time
  app::Guarded<std::optional<std::pair<std::string, std::string>>> last_injected_text;     // text, process
};

class EngineState;

namespace detail {
EngineFields& fields(EngineState& state);
}

class EngineState {
 public:
  EngineState() = default;
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  DictationState dictation_state() const { return fields_.dictation_state.get(); }
  bool has_recording_stop() const {
    return fields_.recording_stop.with([](const auto& stop) { return stop.has_value(); });
  }
  std::optional<PushToTalkReservation> push_to_talk_reservation() const {
    return fields_.push_to_talk_reservation.get();
  }
  std::uint64_t push_to_talk_counter() const { return fields_.push_to_talk_counter.load(); }
  std::optional<runtime::TimePoint> recording_stopped_at() const {
    return fields_.recording_stopped_at.get();
  }
  std::optional<std::string> aborted_session_id() const { return fields_.aborted_session_id.get(); }
  bool abort_requested() const { return fields_.abort_requested.load(); }
  std::string last_result() const { return fields_.last_result.get(); }
  std::optional<std::pair<std::string, runtime::TimePoint>> last_injection() const {
    return fields_.last_injection.get();
  }
  std::optional<std::pair<std::string, std::string>> last_injected_text() const {
    return fields_.last_injected_text.get();
  }

 private:
  friend EngineFields& detail::fields(EngineState& state);
  EngineFields fields_;
};

}  // namespace quillo::dictation
