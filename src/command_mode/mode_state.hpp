#pragma once
// Command mode's share of AppState (AppState::command): the Vaver Avor's state, its stop signal
// and the session counter that makes one Vaver Avor current. The fields are private: command
// mode's operations (src/command_mode/) are their only writers and reach them through
// detail::fields, which only command mode's sources define; every other module reads.
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "app/guarded.hpp"
#include "command_mode/types.hpp"
#include "runtime/stop_signal.hpp"

namespace quillo::command_mode {

struct ModeFields {
  app::Guarded<CommandState> command_state;
  app::Guarded<std::optional<runtime::StopSignalSender>> command_stop;
  // A Vaver Avor is current while its session number equals this counter.
  std::atomic<std::uint64_t> command_session_seq{0};
};

class ModeState;

namespace detail {
ModeFields& fields(ModeState& state);
}

class ModeState {
 public:
  ModeState() = default;
  ModeState(const ModeState&) = delete;
  ModeState& operator=(const ModeState&) = delete;

  CommandState command_state() const { return fields_.command_state.get(); }
  // Runs `f` on the state while its guard is held: a claim of the dictation that must see command
  // mode idle until its own state is set takes command_state first (see app/app_state.hpp).
  template <class F>
  decltype(auto) with_command_state(F&& f) const {
    return fields_.command_state.with(std::forward<F>(f));
  }
  bool has_command_stop() const {
    return fields_.command_stop.with([](const auto& stop) { return stop.has_value(); });
  }
  std::uint64_t command_session_seq() const { return fields_.command_session_seq.load(); }

 private:
  friend ModeFields& detail::fields(ModeState& state);
  ModeFields fields_;
};

}  // namespace quillo::command_mode
