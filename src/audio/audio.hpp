#pragma once
// Microphone capture, input-device choice, the sound cues and the session recordings.
//
// An AudioCapture opens one input stream through the platform's AudioHost, turns every device
// buffer into signed 16-bit mono samples, keeps the shared input level up to date and offers
// each buffer as one AudioChunk to a bounded channel (and optionally a second one) without ever
// waiting. select_input_device decides which microphone a recording opens. The cues are built-in
// WAV images played on the default output device from threads of their own; the recordings are
// small WAV files in the program's temporary folder, the last three of them held.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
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

// One device buffer after conversion and down-mix, as the capture's data callback makes it: the
// chunk it sends and the level it stores (none for a buffer without samples).
struct MixedBuffer {
  AudioChunk chunk;
  std::optional<double> level;
};

// Converts every sample to signed 16-bit (f32 clamped to -1...1, scaled by 32767 and truncated,
// NaN as 0; u16 less 32768), averages each frame of `channels` interleaved samples (truncating
// toward zero; a short last frame is still divided by the full channel count) and measures the
// RMS / 32768 of the mono samples, in one pass. The data callback, downmix_to_mono and
// compute_input_level all go through it.
MixedBuffer mix_input_buffer(platform::InputSamples samples, std::uint16_t channels);

// The mono samples of mix_input_buffer.
std::vector<std::int16_t> downmix_to_mono(std::span<const std::int16_t> samples, std::uint16_t channels);

// Stores the level of mix_input_buffer into `level`; an empty buffer leaves the level as it is.
void compute_input_level(AudioLevel& level, std::span<const std::int16_t> samples, std::uint16_t channels);

namespace detail {
struct CaptureDelivery;  // the channels and the level a stream's callbacks deliver to
}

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

  // Ends the delivery without waiting for the device: from its return no buffer reaches the
  // channels, and both are closed (what they hold is still received). The stream stays open
  // until stop().
  void halt() noexcept;

  // Halts and then stops and releases the stream; returns only when no callback can still run.
  // Any number of calls; only the first one that finds a stream logs "Audio capture stopped".
  void stop();

  bool is_running() const { return stream_ != nullptr; }

 private:
  void release() noexcept;

  std::unique_ptr<platform::InputStream> stream_;
  std::shared_ptr<AudioLevel> level_;
  std::shared_ptr<std::atomic<bool>> stopped_;
  std::shared_ptr<platform::AudioHost> host_;
  std::weak_ptr<detail::CaptureDelivery> delivery_;  // owned by the stream's callbacks
};

// Halts `capture` at once and stops and releases its stream on the run time's blocking pool, so
// that the caller (the keyboard hook's thread among them) never waits for the device.
void stop_capture_later(runtime::Runtime& runtime, AudioCapture capture);
// The stop for a task that goes on once the device is gone: stop() on the blocking pool.
runtime::Task<void> stop_on_blocking_pool(runtime::Runtime& runtime, AudioCapture capture);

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
// The same on `runtime`'s blocking pool when its capture still has a device to stop; never waits.
void release_prewarmed_audio(PrewarmedAudio prewarmed, runtime::Runtime& runtime);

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

// --- sound cues ------------------------------------------------------------------------------------

// The built-in cue images, complete RIFF/WAVE files compiled into the program (48 kHz mono
// 16-bit). The stop cue is the start cue played backwards.
std::span<const std::uint8_t> start_cue_image();
std::span<const std::uint8_t> error_cue_image();

// One parsed cue, ready to play: 16-bit signed little-endian mono samples in a shared read-only
// buffer (the output callback reads it without a lock), their rate and a volume factor.
struct CuePcm {
  std::shared_ptr<const std::vector<std::uint8_t>> pcm;
  std::uint32_t sample_rate = 0;
  float volume = 1.0f;
};

// Reads a mono 16-bit PCM WAV image, walking its chunks with every read bounds-checked. Errors,
// in the order they are checked: "Cue is not a RIFF/WAVE file", "Cue WAV chunk exceeds file
// length", "Cue WAV fmt chunk is too short", "Cue WAV must be PCM", "Cue WAV missing sample
// rate", "... channel count", "... bit depth", "Cue WAV missing PCM data", "Cue WAV must be
// mono, got {} channels", "Cue WAV must be 16-bit PCM, got {} bits", "Cue WAV PCM data must be
// 16-bit aligned".
std::expected<CuePcm, std::string> parse_cue_wav(std::span<const std::uint8_t> image);

// Plays the cue on the default output device at the device's own configuration, holding each
// cue sample for as many output frames as the rates ask and sounding it on every channel.
// Blocks the calling thread for the cue's length plus 20 ms; an error text when it cannot play.
std::expected<void, std::string> play_cue_pcm(const CuePcm& cue);
std::expected<void, std::string> play_cue_pcm(const CuePcm& cue, platform::AudioHost& host);

// The cue requests: each starts a short-lived thread of its own, which plays on the audio host
// of the moment of the request, and returns at once; failures are logged at debug level on that
// thread. A start cue is never played over another one.
void spawn_start_cue();
void spawn_stop_cue();
void spawn_error_cue();
// True while a start-cue thread exists.
bool start_cue_playing();
// Returns once every cue thread started so far has ended (joined); the program's end calls it,
// and so does whoever installed an audio host before putting another one back.
void wait_for_cues();

// The bodies of the cue threads, on the program's audio host or `host`: each returns the line it
// logged when the cue could not play ("Start cue unavailable: {}", "Stop cue unavailable: {}",
// "Error cue unavailable: {}", "Error cue playback failed: {}").
std::expected<void, std::string> play_start_cue();
std::expected<void, std::string> play_stop_cue();
std::expected<void, std::string> play_error_cue();
std::expected<void, std::string> play_start_cue(platform::AudioHost& host);
std::expected<void, std::string> play_stop_cue(platform::AudioHost& host);
std::expected<void, std::string> play_error_cue(platform::AudioHost& host);

// --- session recordings ----------------------------------------------------------------------------

// One held recording: the dictation's or Vaver Avor's session id and its WAV file.
struct SessionAudio {
  std::string session_id;
  std::filesystem::path path;
  bool operator==(const SessionAudio&) const = default;
};

// At most this many recordings are held; older ones are deleted as new ones arrive.
inline constexpr std::size_t max_session_audio_files = 3;

// The whole recording file: the 44-byte header and the samples. Audio above 16 kHz is first
// converted to 16 kHz by linear interpolation; audio at or below it is written unchanged.
std::string session_wav_image(std::span<const std::uint8_t> audio, std::uint32_t sample_rate);

// Writes "quillo-audio-{session id}.wav" into the program's temporary folder (through a
// temporary name and a rename) and logs it. Nothing is written for empty audio, for a session
// id that holds a path separator or "..", or when the write fails (each but the first logged);
// the result is then none.
std::optional<SessionAudio> save_session_wav(std::string_view session_id, std::span<const std::uint8_t> audio,
                                             std::uint32_t sample_rate);

// The held session recordings, oldest first (AppState::session_audio_files), with one owner: the
// recording command (app's write_session_wav) holds new ones through hold(); the recording and
// problem-report commands read.
class SessionAudioFiles {
 public:
  SessionAudioFiles() = default;
  SessionAudioFiles(const SessionAudioFiles&) = delete;
  SessionAudioFiles& operator=(const SessionAudioFiles&) = delete;

  // Appends a new recording and removes, and deletes the files of, the oldest ones beyond
  // max_session_audio_files.
  void hold(SessionAudio recording);
  // The path of the first held recording of `session_id`, when its file still exists and its
  // path is valid UTF-8.
  std::optional<std::string> find(std::string_view session_id) const;
  // A copy of the held recordings, oldest first.
  std::vector<SessionAudio> list() const;

 private:
  mutable std::mutex mutex_;
  std::vector<SessionAudio> files_;
};

// Deletes every "quillo-audio-*.wav" left in the program's temporary folder by an earlier run,
// logging each one; other entries are left alone, and a folder that cannot be listed is skipped.
void cleanup_orphaned_audio();

}  // namespace quillo::audio
