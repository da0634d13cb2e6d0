// The native commands, one line each: name, body, and the argument kinds in reading order.
// Bodies live with their subsystems; the table only connects them.
#include "ipc/command_table.hpp"

#include "app/audio_commands.hpp"

namespace quillo::ipc {

const CommandTable& command_table() {
  static const CommandTable table({
      // settings
      sync("get_context_awareness", [](Ctx& c) { return app::get_context_awareness(c.state); }),
      sync("set_context_awareness", [](Ctx& c, bool on) { return app::set_context_awareness(c.state, on); }, Bool{"enabled"}),
      sync("get_auto_update_on_launch", [](Ctx& c) { return app::get_auto_update_on_launch(c.state); }),
      sync("set_auto_update_on_launch", [](Ctx& c, bool on) { return app::set_auto_update_on_launch(c.state, on); }, Bool{"enabled"}),
      sync("get_language", [](Ctx& c) { return app::get_language(c.state); }),
      sync("set_language", [](Ctx& c, std::string code) { return app::set_language(c.state, std::move(code)); }, Text{"language"}),
      sync("get_stt_provider", [](Ctx& c) { return app::get_stt_provider(c.state); }),
      sync("set_stt_provider", [](Ctx& c, std::optional<std::string> p) { return app::set_stt_provider(c.state, std::move(p)); }, OptText{"provider"}),
      sync("get_speech_model", [](Ctx& c) { return app::get_speech_model(c.state); }),
      sync("set_speech_model", [](Ctx& c, std::optional<std::string> m) { app::set_speech_model(c.state, std::move(m)); }, OptText{"model"}),
      // audio devices
      sync("list_audio_devices", [](Ctx&) { return app::list_audio_devices(); }),
      sync("set_audio_device", [](Ctx& c, std::optional<std::string> name) { app::set_audio_device(c.state, std::move(name)); }, OptText{"deviceName"}),
      sync("get_audio_device", [](Ctx& c) { return app::get_audio_device(c.state); }),
  });
  return table;
}

}  // namespace quillo::ipc
