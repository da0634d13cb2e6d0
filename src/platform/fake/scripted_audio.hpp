#pragma once
// A scripted audio host for tests: the test gives the devices, their configurations, the
// default devices and the sample buffers, and can make each step fail. Every stream runs its
// callbacks on a thread of its own, as a real device library does, and stopping a stream joins
// that thread. An output stream pulls buffers from its data callback as fast as the callback
// fills them, up to the device's frame budget, and keeps every sample written, so tests read
// exactly what a speaker would have played.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/audio_host.hpp"

namespace quillo::platform::fake {

// One device buffer owned by the script, in the stream's sample format.
using ScriptedBuffer =
    std::variant<std::vector<std::int16_t>, std::vector<std::uint16_t>, std::vector<float>>;

struct ScriptedDevice {
  std::optional<std::string> name;  // none: the name cannot be read
  std::vector<InputConfigRange> configs;
  std::expected<StreamConfig, std::string> default_config =
      std::unexpected(std::string("device has no default input configuration"));
  bool output_only = false;  // not listed among the input devices
  // Failures of the steps that take this device.
  std::optional<std::string> configs_error;
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;
  // Delivered, in order, as soon as a stream of this device starts.
  std::vector<ScriptedBuffer> buffers;
  // Then, as a live microphone would, this many buffers of `generated_frames` frames in the
  // stream's own format and channel count, every sample at a quarter of full scale.
  std::size_t generated_buffers = 0;
  std::size_t generated_frames = 160;
  // How long stopping an input stream of this device takes (a device library's stop is not
  // instant); the stream's callbacks go on meanwhile.
  std::chrono::milliseconds input_stop_time{0};

  // The output side. A device is offered as the default output through set_default_output().
  std::expected<StreamConfig, std::string> default_output_config =
      std::unexpected(std::string("device has no default output configuration"));
  std::optional<std::string> output_build_error;
  std::optional<std::string> output_start_error;
  // An output stream takes buffers of this many frames until it has taken `output_frames`
  // frames in all; then it waits to be stopped.
  std::size_t output_buffer_frames = 512;
  std::size_t output_frames = 96000;
  // A device that plays faster than any clock: stopping its output stream first lets it take the
  // rest of `output_frames`, so what was written does not depend on how busy the machine is.
  bool output_plays_all_before_stop = false;
};

// The test's view of one stream the host built.
class ScriptedStream {
 public:
  struct State;
  explicit ScriptedStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::uint64_t device_id() const;
  StreamConfig config() const;
  bool started() const;
  // True once the stream was stopped or released (no callback can run any more).
  bool stopped() const;

  // Queues a buffer for the stream's thread; ignored once the stream is stopped.
  void push(ScriptedBuffer buffer);
  // Makes the stream's thread call the error callback with `error`.
  void report_error(std::string error);
  // Waits until every queued buffer and error has been delivered (or the stream stopped); for
  // an output stream also until it has taken its whole frame budget. The limit is only there so
  // that a broken test ends: a loaded machine delivers the same buffers later.
  bool wait_delivered(std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Number of data callbacks made so far.
  std::size_t delivered() const;
  // Output streams: every sample the data callback wrote, interleaved, in the stream's format.
  // Before the callback fills a buffer it holds a sentinel (7A7A hex, or 7.0 for f32), so
  // samples the callback skipped show up.
  ScriptedBuffer written() const;

 private:
  std::shared_ptr<State> state_;
};

class ScriptedAudioHost : public AudioHost {
 public:
  ScriptedAudioHost();
  ~ScriptedAudioHost() override;

  // Adds a device and returns its id (the order of addition is the library's order).
  std::uint64_t add_device(ScriptedDevice device);
  void set_default_input(std::optional<std::uint64_t> id);
  void set_default_output(std::optional<std::uint64_t> id);
  // Makes input_devices() fail with `error` (none: succeed again).
  void fail_device_list(std::optional<std::string> error);
  // Every input stream built so far, oldest first.
  std::vector<ScriptedStream> streams() const;
  // Every output stream built so far, oldest first.
  std::vector<ScriptedStream> output_streams() const;

  std::optional<AudioDevice> default_input_device() override;
  std::expected<std::vector<AudioDevice>, std::string> input_devices() override;
  std::expected<std::vector<InputConfigRange>, std::string> supported_input_configs(
      const AudioDevice& device) override;
  std::expected<StreamConfig, std::string> default_input_config(const AudioDevice& device) override;
  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const AudioDevice& device, const StreamConfig& config, InputCallbacks callbacks) override;
  std::optional<AudioDevice> default_output_device() override;
  std::expected<StreamConfig, std::string> default_output_config(const AudioDevice& device) override;
  std::expected<std::unique_ptr<OutputStream>, std::string> build_output_stream(
      const AudioDevice& device, const StreamConfig& config, OutputCallbacks callbacks) override;

 private:
  const ScriptedDevice* find(std::uint64_t id) const;

  mutable std::mutex mutex_;
  std::vector<ScriptedDevice> devices_;
  std::optional<std::uint64_t> default_input_;
  std::optional<std::uint64_t> default_output_;
  std::optional<std::string> list_error_;
  std::vector<std::shared_ptr<ScriptedStream::State>> streams_;
  std::vector<std::shared_ptr<ScriptedStream::State>> output_streams_;
};

}  // namespace quillo::platform::fake
