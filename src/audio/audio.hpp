#pragma once
// Microphone capture and input-device choice.
//
// An AudioCapture opens one input stream through the platform's AudioHost, turns every device
// buffer into signed 16-bit mono samples, keeps the shared input level up to date and offers
// each buffer as one AudioChunk to a bounded channel (and optionally a second one) without ever
// waiting. select_input_device decides which microphone a recording opens.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_host.hpp"
#include "runtime/runtime.hpp"

namespace quillo::audio {

// The samples of one device buffer after conversion and down-mix: signed 16-bit mono samples
// at the capture's rate, two bytes each, little-endian, no header. The bytes are immutable and
// shared between copies, so handing the same chunk to two channels costs no second buffer.
class AudioChunk {
 public:
  AudioChunk() = default;
  // A chunk holding a copy of `bytes`.
  explicit AudioChunk(std::span<const std::uint8_t> bytes);
  // A chunk of `samples` written little-endian.
  static AudioChunk from_samples(std::span<const std::int16_t> samples);
  // A chunk of `size` bytes for the producer to fill through `data` before it is shared.
  static AudioChunk with_size(std::size_t size, std::uint8_t*& data);

  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data_.get(); }
  const std::uint8_t* end() const { return data_.get() + size_; }

  std::size_t sample_count() const { return size_ / 2; }
  std::int16_t sample(std::size_t index) const;
  std::vector<std::int16_t> samples() const;

 private:
  std::shared_ptr<const std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// The current input level from 0 to 1, kept as the bits of a double in one atomic cell so the
// capture thread writes and pollers read it without a lock. Shared through std::shared_ptr.
class AudioLevel {
 public:
  double load() const noexcept;
  void store(double value) noexcept;

 private:
  std::atomic<std::uint64_t> bits_{0};  // the bits of 0.0
};

using ChunkSender = runtime::Sender<AudioChunk>;
using ChunkReceiver = runtime::Receiver<AudioChunk>;

// The stream configuration a capture opens; the buffer size is always the device's default.
struct CaptureConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  platform::SampleFormat sample_format = platform::SampleFormat::i16;
};

// Picks the device's configuration, favouring 16 kHz mono signed 16-bit; falls back to the
// device's default configuration (with a warning) when no range covers 16 kHz.
std::expected<CaptureConfig, std::string> choose_input_config(platform::AudioHost& host,
                                                              const platform::AudioDevice& device);

// Averages each frame of `channels` interleaved samples (truncating toward zero); a short last
// frame is still divided by the full channel count.
std::vector<std::int16_t> downmix_to_mono(std::span<const std::int16_t> samples, std::uint16_t channels);

// Stores the RMS / 32768 of one buffer (down-mixed first) into `level`; an empty buffer leaves
// the level as it is.
void compute_input_level(AudioLevel& level, std::span<const std::int16_t> samples, std::uint16_t channels);

// One open microphone stream. Started once, stopped before it is released; a capture released
// while its stream runs logs a warning and is stopped then.
class AudioCapture {
 public:
  // A capture without a stream on the program's audio host (or `host`), writing into `level`.
  explicit AudioCapture(std::shared_ptr<AudioLevel> level);
  AudioCapture(std::shared_ptr<AudioLevel> level, std::shared_ptr<platform::AudioHost> host);
  ~AudioCapture();
  AudioCapture(AudioCapture&& other) noexcept;
  AudioCapture& operator=(AudioCapture&& other) noexcept;
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  // Opens `device_name` (absent: the system default input device) and starts the stream; the
  // senders are taken over. Returns the stream's sample rate once chunks are flowing, or the
  // error text (the senders are then released, so the channels close at once).
  std::expected<std::uint32_t, std::string> start(std::optional<std::string> device_name, ChunkSender main,
                                                   std::optional<ChunkSender> second = std::nullopt);

  // Stops and releases the stream; returns only when no callback can still run. Any number of
  // calls; only the first one that finds a stream logs "Audio capture stopped".
  void stop();

  bool is_running() const { return stream_ != nullptr; }

 private:
  void release() noexcept;

  std::unique_ptr<platform::InputStream> stream_;
  std::shared_ptr<AudioLevel> level_;
  std::shared_ptr<std::atomic<bool>> stopped_;
  std::shared_ptr<platform::AudioHost> host_;
};

// A capture opened on a hotkey press before the dictation starts, kept until the dictation
// takes it over or it is given up. Members are declared so that destruction releases the
// capture first, then the main receiver, the second receiver and the device name.
struct PrewarmedAudio {
  std::chrono::steady_clock::time_point started_at;
  std::uint32_t sample_rate = 0;
  std::optional<std::string> device_name;  // none: the system default
  ChunkReceiver second_receiver;
  ChunkReceiver main_receiver;
  AudioCapture capture;
};

// Releases one pre-warmed record in the order above; a capture still running is force-stopped
// with the warning.
void release_prewarmed_audio(PrewarmedAudio prewarmed);

// The microphone a recording opens and what it is.
struct EffectiveMic {
  std::string name;      // empty: no default device, or its name cannot be read
  std::string mic_type;  // "bluetooth", "builtin" or "other"
  bool overridden = false;
};

// "bluetooth", "builtin" or "other", by fragments of the lower-cased name.
std::string_view classify_mic(std::string_view name);

// The chosen name as it is, or (with none chosen) the default input device, replaced by the
// first built-in microphone when the default is a Bluetooth headset.
EffectiveMic select_input_device(const std::optional<std::string>& chosen);
EffectiveMic select_input_device(const std::optional<std::string>& chosen, platform::AudioHost& host);

// The input devices whose names can be read, in the library's order, and the device a
// recording would open with nothing chosen.
struct AudioDeviceList {
  std::vector<std::string> devices;
  std::string effective_default;
};
// Error: "Failed to list devices: {}".
std::expected<AudioDeviceList, std::string> list_audio_devices();
std::expected<AudioDeviceList, std::string> list_audio_devices(platform::AudioHost& host);

}  // namespace quillo::audio
