/*
 * Sorts microphones into "bluetooth", "builtin" or "other" by fragments of their names and uses
 * that to settle which input is used. An explicit choice wins; without one the host's default is
 * taken, except that a Bluetooth default gives way to a built-in microphone. The device list runs
 * the same selection with no choice, so the default it reports follows the same rule.
 */
#include <array>

#include "audio/audio.hpp"
#include "log/log.hpp"
#include "text/text.hpp"

namespace quillo::audio {
namespace {

// Entries must be lower case: they are searched for in a lower-cased name.
constexpr std::array<std::string_view, 18> bluetooth_fragments = {
    "airpods", "beats",       "jabra",      "wh-1000xm",    "galaxy buds", "bose",
    "jbl",     "pixel buds",  "powerbeats", "quietcomfort", "qc35",        "qc45",
    "shokz",   "plantronics", "poly",       "soundcore",    "nothing ear", "bluetooth"};

constexpr std::array<std::string_view, 6> builtin_fragments = {"built-in",         "internal", "macbook",
                                                               "microphone array", "realtek",  "integrated"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& fragments) {
  for (std::string_view f : fragments) {
    if (text.find(f) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string_view classify_mic(std::string_view name) {
  const std::string lower = text::to_lower(name);
  // Bluetooth is tested first, so "Bluetooth (Realtek)" gives "bluetooth" although it also holds a
  // built-in fragment.
  if (contains_any(lower, bluetooth_fragments)) return "bluetooth";
  if (contains_any(lower, builtin_fragments)) return "builtin";
  return "other";
}

EffectiveMic select_input_device(const std::optional<std::string>& chosen) {
  return select_input_device(chosen, *platform::audio_host());
}

EffectiveMic select_input_device(const std::optional<std::string>& chosen, platform::AudioHost& host) {
  // The chosen name is not looked up among the host's devices.
  if (chosen) return EffectiveMic{*chosen, std::string(classify_mic(*chosen)), false};

  // Stays empty without a named default; an empty name holds no fragment and classifies as
  // "other".
  std::string default_name;
  if (auto device = host.default_input_device(); device && device->name) default_name = *device->name;

  if (classify_mic(default_name) == "bluetooth") {
    if (auto devices = host.input_devices()) {
      for (const auto& d : *devices) {
        if (!d.name || classify_mic(*d.name) != "builtin") continue;
        log::info(log::target::audio, "Auto-split: Bluetooth default '{}' \u2192 using built-in '{}'",
                  default_name, *d.name);
        return EffectiveMic{*d.name, "builtin", true};
      }
    }
  }
  // Also reached when listing fails or no built-in is found: the Bluetooth default then stays.
  return EffectiveMic{default_name, std::string(classify_mic(default_name)), false};
}

std::expected<AudioDeviceList, std::string> list_audio_devices() {
  return list_audio_devices(*platform::audio_host());
}

std::expected<AudioDeviceList, std::string> list_audio_devices(platform::AudioHost& host) {
  auto devices = host.input_devices();
  if (!devices) return std::unexpected(fmt::format("Failed to list devices: {}", devices.error()));
  AudioDeviceList list;
  for (const auto& d : *devices) {
    if (d.name) list.devices.push_back(*d.name);
  }
  list.effective_default = select_input_device(std::nullopt, host).name;
  return list;
}

}  // namespace quillo::audio
