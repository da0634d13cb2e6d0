// The audio backend of a build without an audio library: a machine with no audio devices. There
// is no input or output device; asking for a stream answers why.
#include "platform/audio_host.hpp"

namespace quillo::platform {
namespace {

// The one error text of this backend, copied into a std::string at each refusal because that is
// the error type of the results.
constexpr std::string_view no_audio = "this build has no audio backend";

// Answers as a machine with nothing plugged in: questions about devices succeed and find none,
// while requests for a configuration or a stream fail. It holds no state, and the callbacks handed
// to it are dropped without being called.
class NoAudioHost : public AudioHost {
 public:
  std::optional<AudioDevice> default_input_device() override { return std::nullopt; }
  // The empty list is a success, so a caller can tell "no microphone" from a listing that failed.
  std::expected<std::vector<AudioDevice>, std::string> input_devices() override {
    return std::vector<AudioDevice>{};
  }
  // Refused rather than answered with an empty list, since no device from this host can be the one
  // asked about.
  std::expected<std::vector<InputConfigRange>, std::string> supported_input_configs(
      const AudioDevice&) override {
    return std::unexpected(std::string(no_audio));
  }
  std::expected<StreamConfig, std::string> default_input_config(const AudioDevice&) override {
    return std::unexpected(std::string(no_audio));
  }
  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const AudioDevice&,
                                                                              const StreamConfig&,
                                                                              InputCallbacks) override {
    return std::unexpected(std::string(no_audio));
  }
  std::optional<AudioDevice> default_output_device() override { return std::nullopt; }
  std::expected<StreamConfig, std::string> default_output_config(const AudioDevice&) override {
    return std::unexpected(std::string(no_audio));
  }
  std::expected<std::unique_ptr<OutputStream>, std::string> build_output_stream(const AudioDevice&,
                                                                                const StreamConfig&,
                                                                                OutputCallbacks) override {
    return std::unexpected(std::string(no_audio));
  }
};

}  // namespace

// Each call makes a new host, which changes nothing for callers as the class has no state.
std::shared_ptr<AudioHost> make_system_audio_host() { return std::make_shared<NoAudioHost>(); }

}  // namespace quillo::platform
