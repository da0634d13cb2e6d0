#pragma once
// The short name of a stream's sample format in the capture's and the cues' build errors
// ("Failed to build f32 stream: ..."); the formats a stream cannot open never get this far.
#include <string_view>

#include "platform/audio_host.hpp"

namespace quillo::audio {

inline std::string_view stream_kind(platform::SampleFormat format) {
  switch (format) {
    case platform::SampleFormat::f32:
      return "f32";
    case platform::SampleFormat::u16:
      return "u16";
    default:
      return "i16";
  }
}

}  // namespace quillo::audio
