#pragma once
// The PortAudio backend of AudioHost (the real microphone on this machine).
//
// What it maps and what it cannot offer:
// - Devices are those of PortAudio's default host API with at least one input channel; a name
//   that is missing or not valid UTF-8 counts as unreadable. PortAudio reads the device list
//   once, when the host is made (about half a second with ALSA); it has no hot-plug
//   notification, so a microphone plugged in later appears after a restart of the program.
// - PortAudio has no query of supported ranges: each configuration is probed with its format
//   check (1 and 2 channels, 16-bit signed and 32-bit float, the common rates and the device's
//   default rate), reported as ranges of one rate each and kept for the life of the host.
//   PortAudio converts between its sample formats itself, so the other integer formats add
//   nothing; unsigned 16-bit samples do not exist in PortAudio and cannot be opened.
// - The default input configuration is the device's default rate, up to 2 channels, 32-bit
//   float.
// - PortAudio has no error callback: an input overflow, an output underflow and a stream that
//   ends by itself are reported through the error callback.
// - The default output device is the default host API's; its default output configuration is
//   the device's default rate, up to 2 channels, 32-bit float. Output streams open as 16-bit
//   signed or 32-bit float, like input streams, with the device's high default latency: a few
//   tens of milliseconds more before a cue sounds, and no gaps on a busy machine.
// - ALSA's and JACK's own messages on standard error are silenced.
#include <memory>

#include "platform/audio_host.hpp"

namespace quillo::platform::portaudio {

std::shared_ptr<AudioHost> make_portaudio_host();

}  // namespace quillo::platform::portaudio
