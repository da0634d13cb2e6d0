#pragma once
// The Vaver Avor (command mode) state that the shared state holds. Header-only.
namespace quillo::command_mode {

enum class CommandState { idle, copying, recording, processing };

}  // namespace quillo::command_mode
