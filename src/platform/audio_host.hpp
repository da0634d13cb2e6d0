#pragma once
// The audio device library as the program sees it: the system's default audio host with its
// input devices, their supported and default configurations, input streams, and the default
// output device with its default configuration and output streams. Data and error callbacks of
// every stream run on the library's own thread. No backend type appears here: the build picks the
// backend (platform/portaudio/, or platform/no_audio/ for a machine without audio); tests use the
// scripted host of platform/fake/.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillo::platform {

// Sample formats a device may report. Streams open only with i16, u16 or f32.
enum class SampleFormat { i8, i16, i32, i64, u8, u16, u32, u64, f32, f64 };

// "I8", "I16", ..., "F32", "F64": the name used in log lines and error texts.
std::string_view sample_format_name(SampleFormat format);

// One device of the host. `id` is the backend's handle for it; `name` is absent when the
// backend cannot read the device's name (such a device is listed but never matched by name).
struct AudioDevice {
  std::uint64_t id = 0;
  std::optional<std::string> name;
};

// A supported input configuration: a channel count and sample format over a range of rates.
struct InputConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_sample_rate = 0;
  std::uint32_t max_sample_rate = 0;
  SampleFormat format = SampleFormat::i16;
};

// What a stream is opened with. The buffer size is always the device's default.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::i16;
};

// One device buffer of interleaved samples in the stream's format.
using InputSamples =
    std::variant<std::span<const std::int16_t>, std::span<const std::uint16_t>, std::span<const float>>;

// Called on the library's own thread, one thread per stream. The data callback must not block.
struct InputCallbacks {
  std::function<void(InputSamples)> on_data;
  std::function<void(std::string_view error)> on_error;
};

// An open input stream. Built stopped; `start` begins delivery. `stop` and the destructor
// return only when no callback of this stream can still run.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual std::expected<void, std::string> start() = 0;
  virtual void stop() = 0;
};

// One device buffer for the data callback to fill: interleaved samples in the stream's format.
using OutputSamples = std::variant<std::span<std::int16_t>, std::span<std::uint16_t>, std::span<float>>;

// Called on the library's own thread, one thread per stream. The data callback must fill the
// whole buffer and must not block.
struct OutputCallbacks {
  std::function<void(OutputSamples)> on_data;
  std::function<void(std::string_view error)> on_error;
};

// An open output stream. Built stopped; `start` begins playback. `stop` and the destructor end
// the output and return only when no callback of this stream can still run.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual std::expected<void, std::string> start() = 0;
  virtual void stop() = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;

  // The system's default input device; absent when there is none.
  virtual std::optional<AudioDevice> default_input_device() = 0;
  // The devices that offer at least one input configuration, in the library's order; an error
  // text when the list cannot be read.
  virtual std::expected<std::vector<AudioDevice>, std::string> input_devices() = 0;
  // The device's supported input configurations, in the library's order.
  virtual std::expected<std::vector<InputConfigRange>, std::string> supported_input_configs(
      const AudioDevice& device) = 0;
  // The device's default input configuration, or an error text when it has none.
  virtual std::expected<StreamConfig, std::string> default_input_config(const AudioDevice& device) = 0;
  // A stopped input stream of `config` (format i16, u16 or f32) with the device's default
  // buffer size.
  virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const AudioDevice& device, const StreamConfig& config, InputCallbacks callbacks) = 0;

  // The system's default output device; absent when there is none.
  virtual std::optional<AudioDevice> default_output_device() = 0;
  // The device's default output configuration (channel count, rate, sample format), or an
  // error text.
  virtual std::expected<StreamConfig, std::string> default_output_config(const AudioDevice& device) = 0;
  // A stopped output stream of `config` (format i16, u16 or f32) with the device's default
  // buffer size.
  virtual std::expected<std::unique_ptr<OutputStream>, std::string> build_output_stream(
      const AudioDevice& device, const StreamConfig& config, OutputCallbacks callbacks) = 0;
};

// The audio host of the backend the build selected; defined once, by that backend.
std::shared_ptr<AudioHost> make_system_audio_host();

// The program's audio host: the system's unless `set_audio_host` installed another one.
std::shared_ptr<AudioHost> audio_host();
// Installs the host that `audio_host()` returns from then on (tests install a scripted host);
// null returns to the system's host.
void set_audio_host(std::shared_ptr<AudioHost> host);

}  // namespace quillo::platform
