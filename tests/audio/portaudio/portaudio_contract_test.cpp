// The AudioHost contract on the PortAudio backend, against the PulseAudio test server
// (scripts/test-env.d/pulseaudio.sh): its default source is a pipe fed with speech, its default
// sink a null sink.
#include <cstdlib>

#include "audio/audio_host_contract.hpp"
#include "platform/portaudio/portaudio_host.hpp"

namespace quillo::audio {
namespace {

std::expected<std::shared_ptr<platform::AudioHost>, std::string> portaudio_under_pulseaudio() {
  const char* status = std::getenv("QUILLO_PULSE_STATUS");
  if (!status) return std::unexpected(std::string("no PulseAudio test server (scripts/test.sh starts one)"));
  if (std::string(status) != "running")
    return std::unexpected("PulseAudio could not start: " + std::string(status));
  return platform::portaudio::make_portaudio_host();
}

INSTANTIATE_TEST_SUITE_P(PulseAudioServer, AudioHostContract,
                         ::testing::Values(AudioHostBackend{"PortAudio", portaudio_under_pulseaudio}),
                         backend_name);

}  // namespace
}  // namespace quillo::audio
