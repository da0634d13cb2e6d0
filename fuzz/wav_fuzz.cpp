// The WAV reader of the sound cues: any image gives samples or an error, never a read outside it.
#include <span>

#include "audio/audio.hpp"
#include "fuzz_input.hpp"

using namespace quillo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto cue = audio::parse_cue_wav(std::span<const std::uint8_t>(data, size));
  if (cue) {
    fuzz::require(cue->pcm != nullptr && cue->pcm->size() % 2 == 0, "samples of an odd byte count");
    fuzz::require(cue->pcm->size() <= size, "more samples than the image holds");
  } else {
    fuzz::require(!cue.error().empty(), "an empty error text");
  }
  return 0;
}
