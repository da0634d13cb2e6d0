#pragma once
// The scripted audio of a test desk: a 16 kHz mono microphone "Desk Mic" as the default input and
// a 48 kHz mono speaker "Speaker" as the default output, which takes `speaker_frames` a callback.
// Stopping the microphone's stream takes `mic_stop_time`.
#include <chrono>
#include <cstddef>

#include "platform/fake/scripted_audio.hpp"

namespace quillo::test {

inline void add_desk_audio(platform::fake::ScriptedAudioHost& host, std::size_t speaker_frames = 480,
                           std::chrono::milliseconds mic_stop_time = {}) {
  platform::fake::ScriptedDevice mic;
  mic.name = "Desk Mic";
  mic.input_stop_time = mic_stop_time;
  mic.configs = {platform::InputConfigRange{1, 16000, 16000, platform::SampleFormat::i16}};
  host.set_default_input(host.add_device(mic));
  platform::fake::ScriptedDevice speaker;
  speaker.name = "Speaker";
  speaker.output_only = true;
  speaker.default_output_config = platform::StreamConfig{1, 48000, platform::SampleFormat::i16};
  speaker.output_frames = speaker_frames;
  host.set_default_output(host.add_device(speaker));
}

}  // namespace quillo::test
