#pragma once
// The table of native commands that the pages can call.
#include "ipc/dispatcher.hpp"
#include "update/commands.hpp"

namespace quillo::ipc {

const CommandTable& command_table();

// The dictation's and the Vaver Avor's recording stops, as the update preparation calls them.
update::RecordingStops update_recording_stops();

}  // namespace quillo::ipc
