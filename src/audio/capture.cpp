/*
 * Turns device input buffers into mono 16-bit chunks with a level, and runs the streams that
 * deliver them. start() picks a device and a config, then builds a stream whose data callback
 * mixes each buffer, stores its level and offers the chunk to one or two channels without waiting.
 * The stopped flag is shared between a capture and its callback, while the delivery context
 * belongs to the callback. Shutdown has two steps: halt() sets the flag and closes the channels at
 * once, and stop() also stops the device, which may block. The helpers at the end therefore move
 * that second step to the blocking pool.
 */
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "audio/audio.hpp"
#include "audio/pcm16.hpp"
#include "audio/stream_kind.hpp"
#include "log/log.hpp"
#include "runtime/thread_rules.hpp"

namespace quillo::audio {

using platform::SampleFormat;

// --- AudioChunk, AudioLevel ---------------------------------------------------------------------

AudioChunk::AudioChunk(std::span<const std::uint8_t> bytes) {
  std::uint8_t* out = nullptr;
  *this = with_size(bytes.size(), out);
  // With no bytes `out` is null, and memcpy must not be given a null pointer even for a length of
  // 0.
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
}

AudioChunk AudioChunk::from_samples(std::span<const std::int16_t> samples) {
  std::uint8_t* out = nullptr;
  AudioChunk chunk = with_size(samples.size() * 2, out);
  for (std::size_t i = 0; i < samples.size(); ++i) pcm16::set_sample(out, i, samples[i]);
  return chunk;
}

// Hands back the chunk together with a writable pointer to its bytes. The memory is uninitialised,
// so the caller has to fill all `size` bytes before the chunk is read or shared. Size 0 allocates
// nothing and leaves `data` null.
AudioChunk AudioChunk::with_size(std::size_t size, std::uint8_t*& data) {
  AudioChunk chunk;
  data = nullptr;
  if (size == 0) return chunk;
  auto bytes = std::make_shared_for_overwrite<std::uint8_t[]>(size);
  data = bytes.get();
  chunk.data_ = std::move(bytes);
  chunk.size_ = size;
  return chunk;
}

std::int16_t AudioChunk::sample(std::size_t index) const { return pcm16::sample(bytes(), index); }

std::vector<std::int16_t> AudioChunk::samples() const {
  std::vector<std::int16_t> out(sample_count());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = sample(i);
  return out;
}

// The double travels as its 64-bit pattern in an atomic integer, so a reader gets a whole value.
// Relaxed order says nothing about other memory: a new level does not prove that its chunk has
// arrived.
double AudioLevel::load() const noexcept {
  return std::bit_cast<double>(bits_.load(std::memory_order_relaxed));
}

void AudioLevel::store(double value) noexcept {
  bits_.store(std::bit_cast<std::uint64_t>(value), std::memory_order_relaxed);
}

// --- conversion, down-mix and level ----------------------------------------------------------------

namespace {

constexpr std::uint32_t preferred_rate = 16000;
// Maps the 16-bit range to a level of at most 1.0, reached by a constant -32768.
constexpr double level_scale = 1.0 / 32768.0;  // 3.0517578125e-05

inline std::int16_t to_i16(std::int16_t s) { return s; }
// Shifts the unsigned midpoint to zero: 0 becomes -32768, 32768 becomes 0 and 65535 becomes 32767.
inline std::int16_t to_i16(std::uint16_t s) {
  return static_cast<std::int16_t>(static_cast<std::int32_t>(s) - 32768);
}
inline std::int16_t to_i16(float s) {
  // NaN fails both comparisons below, so the clamp would let it through to an integer cast that is
  // undefined for it.
  if (std::isnan(s)) return 0;
  const float clamped = s < -1.0f ? -1.0f : (s > 1.0f ? 1.0f : s);
  // 0.5 gives 16383.5 and so 16383; -1.0 gives -32767, so -32768 does not come from float input.
  return static_cast<std::int16_t>(clamped * 32767.0f);  // truncates toward zero
}

// One mono sample: the sum of the first `present` converted samples of a frame divided by the
// full channel count, truncating toward zero (a short last frame has fewer samples present).
template <class T>
inline std::int16_t mix_frame(const T* in, std::size_t present, std::int32_t channels) {
  // 32 bits are enough for the largest channel count: 65535 * 32768 is 2147450880, just under the
  // int32 limit.
  std::int32_t sum = 0;
  for (std::size_t c = 0; c < present; ++c) sum += to_i16(in[c]);
  // The divisor is signed on purpose: an unsigned one would turn a negative sum into a huge
  // positive number. Stereo 3 and -6 give -3 / 2, which is -1.
  return static_cast<std::int16_t>(sum / channels);
}

// Mixes `frames` whole frames into little-endian samples at `out`; returns the sum of the squared
// mono samples. A non-zero `Channels` fixes the channel count at compile time.
template <std::size_t Channels, class T>
double mix_frames(const T* in, std::size_t frames, std::size_t channels, std::uint8_t* out) {
  const std::size_t ch = Channels != 0 ? Channels : channels;
  double squares = 0.0;
  for (std::size_t f = 0; f < frames; ++f, in += ch) {
    const std::int16_t m = mix_frame(in, ch, static_cast<std::int32_t>(ch));
    // Summed as double because a single square can reach 2^30, and two of those already overflow a
    // 32-bit int.
    squares += static_cast<double>(m) * static_cast<double>(m);
    pcm16::set_sample(out, f, m);
  }
  return squares;
}

// Conversion, down-mix and level in one pass; besides the chunk's bytes it allocates nothing.
template <class T>
MixedBuffer mix_samples(std::span<const T> samples, std::uint16_t channels) {
  // A channel count of 0 is treated as mono, which keeps the divisions below defined.
  const std::size_t ch = channels == 0 ? 1 : channels;
  const std::size_t whole = samples.size() / ch;
  const std::size_t rest = samples.size() % ch;
  // A partial last frame still yields a sample. Five stereo samples make two whole frames and a
  // rest of 1, so three mono samples, the last being half of the fifth input sample.
  const std::size_t frames = whole + (rest != 0 ? 1 : 0);

  MixedBuffer mixed;
  std::uint8_t* out = nullptr;
  mixed.chunk = AudioChunk::with_size(frames * 2, out);
  double squares = 0.0;
  // Mono and stereo get their own instantiations with a constant stride; other counts pass 0 and
  // use the run-time value.
  switch (ch) {
    case 1:
      squares = mix_frames<1>(samples.data(), whole, ch, out);
      break;
    case 2:
      squares = mix_frames<2>(samples.data(), whole, ch, out);
      break;
    default:
      squares = mix_frames<0>(samples.data(), whole, ch, out);
      break;
  }
  if (rest != 0) {
    const std::int16_t m = mix_frame(samples.data() + whole * ch, rest, static_cast<std::int32_t>(ch));
    squares += static_cast<double>(m) * static_cast<double>(m);
    pcm16::set_sample(out, whole, m);
  }
  // Root mean square over the mono samples, so channels that cancel out count as silence. A
  // constant 16384 gives 16384 / 32768, or 0.5. With no frames the division is skipped and no
  // level is set here.
  if (frames != 0) mixed.level = std::sqrt(squares / static_cast<double>(frames)) * level_scale;
  return mixed;
}

}  // namespace

// The visit picks the mix_samples instantiation for the sample type the buffer holds, so the
// callback needs no format switch of its own.
MixedBuffer mix_input_buffer(platform::InputSamples samples, std::uint16_t channels) {
  return std::visit([channels](auto span) { return mix_samples(span, channels); }, samples);
}

std::vector<std::int16_t> downmix_to_mono(std::span<const std::int16_t> samples, std::uint16_t channels) {
  return mix_input_buffer(samples, channels).chunk.samples();
}

void compute_input_level(AudioLevel& level, std::span<const std::int16_t> samples, std::uint16_t channels) {
  // When the mix yields no level, the cell keeps its last value instead of falling to 0.
  if (const auto value = mix_input_buffer(samples, channels).level) level.store(*value);
}

// Goes from the best match to the loosest, and within a pass the host's first matching range wins.
// Given stereo i16 and mono f32 ranges that both cover 16000 Hz, the second pass picks mono f32,
// because fewer channels count for more than the format. The format is not screened here; start()
// does that.
std::expected<CaptureConfig, std::string> choose_input_config(platform::AudioHost& host,
                                                              const platform::AudioDevice& device) {
  auto ranges = host.supported_input_configs(device);
  if (!ranges) return std::unexpected(fmt::format("Failed to query audio configs: {}", ranges.error()));
  const auto covers = [](const platform::InputConfigRange& r) {
    return r.min_sample_rate <= preferred_rate && preferred_rate <= r.max_sample_rate;
  };
  for (const auto& r : *ranges) {
    if (r.channels == 1 && r.format == SampleFormat::i16 && covers(r))
      return CaptureConfig{1, preferred_rate, SampleFormat::i16};
  }
  for (const auto& r : *ranges) {
    if (r.channels == 1 && covers(r)) return CaptureConfig{1, preferred_rate, r.format};
  }
  for (const auto& r : *ranges) {
    if (covers(r)) return CaptureConfig{r.channels, preferred_rate, r.format};
  }
  // The default config may have another rate than 16000 Hz, and nothing here resamples.
  auto fallback = host.default_input_config(device);
  if (!fallback) return std::unexpected(fmt::format("No supported audio config: {}", fallback.error()));
  log::warn(log::target::audio, "Using device default config: {} ch, {} Hz, {}", fallback->channels,
            fallback->sample_rate, platform::sample_format_name(fallback->format));
  return CaptureConfig{fallback->channels, fallback->sample_rate, fallback->format};
}

// --- the stream's callbacks -----------------------------------------------------------------------

// What the data callback of one stream works with; lives as long as the stream. The capture
// holds it weakly, to close the channels when it halts.
struct detail::CaptureDelivery {
  CaptureDelivery(std::shared_ptr<std::atomic<bool>> stopped, std::shared_ptr<AudioLevel> level,
                  ChunkSender main, std::optional<ChunkSender> second, std::uint16_t channels)
      : stopped(std::move(stopped)),
        level(std::move(level)),
        main(std::move(main)),
        second(std::move(second)),
        channels(channels) {}

  std::shared_ptr<std::atomic<bool>> stopped;
  std::shared_ptr<AudioLevel> level;
  ChunkSender main;
  // Counts the chunks refused by the main channel while the capture was not stopped; the second
  // channel's refusals are not counted.
  std::atomic<std::uint64_t> dropped_chunks{0};
  std::optional<ChunkSender> second;
  std::uint16_t channels = 1;
};

namespace {

using CaptureContext = detail::CaptureDelivery;

// Offers one chunk to the main channel and then the second one, never waiting. The chunk's
// bytes are shared, so the second offer copies no samples.
void send_audio_chunk(CaptureContext& ctx, AudioChunk chunk) {
  // With a second channel the chunk is copied into the first offer, because it is needed again
  // below; otherwise it is moved.
  const bool taken =
      ctx.second ? ctx.main.try_send(chunk).has_value() : ctx.main.try_send(std::move(chunk)).has_value();
  // A buffer that lost the race with a halt found the channel closed: that is no drop.
  if (!taken && !ctx.stopped->load(std::memory_order_acquire)) {
    const std::uint64_t before = ctx.dropped_chunks.fetch_add(1, std::memory_order_relaxed);
    // fetch_add answers the count before this drop, so the 1st, 101st and 201st drops are logged
    // and a stalled receiver cannot flood the log.
    if (before % 100 == 0) log::warn(log::target::audio, "Audio frame dropped (total: {})", before + 1);
  }
  if (ctx.second) (void)ctx.second->try_send(std::move(chunk));
}

// One device buffer: the level it measures and the chunk it makes; never waits.
void on_input_samples(CaptureContext& ctx, platform::InputSamples samples) {
  if (ctx.stopped->load(std::memory_order_acquire)) return;
  MixedBuffer mixed = mix_input_buffer(samples, ctx.channels);
  // The level is stored before the chunk is offered, so it keeps moving even while the channel is
  // full.
  if (mixed.level) ctx.level->store(*mixed.level);
  send_audio_chunk(ctx, std::move(mixed.chunk));
}

void on_capture_error(std::string_view error) {
  log::error(log::target::audio, "Audio capture error: {}", error);
}

}  // namespace

// --- AudioCapture ---------------------------------------------------------------------------------

AudioCapture::AudioCapture(std::shared_ptr<AudioLevel> level)
    : AudioCapture(std::move(level), platform::audio_host()) {}

// A null host falls back to the platform's own, so start() can dereference host_ without a check.
AudioCapture::AudioCapture(std::shared_ptr<AudioLevel> level, std::shared_ptr<platform::AudioHost> host)
    : level_(std::move(level)),
      stopped_(std::make_shared<std::atomic<bool>>(false)),
      host_(host ? std::move(host) : platform::audio_host()) {}

AudioCapture::~AudioCapture() { release(); }

AudioCapture::AudioCapture(AudioCapture&& other) noexcept
    : stream_(std::move(other.stream_)),
      level_(std::move(other.level_)),
      stopped_(std::move(other.stopped_)),
      host_(std::move(other.host_)),
      delivery_(std::move(other.delivery_)) {}

AudioCapture& AudioCapture::operator=(AudioCapture&& other) noexcept {
  if (this != &other) {
    // Has to run before the members are replaced: stopping the old stream uses this object's own
    // flag, level and delivery.
    release();
    stream_ = std::move(other.stream_);
    level_ = std::move(other.level_);
    stopped_ = std::move(other.stopped_);
    host_ = std::move(other.host_);
    delivery_ = std::move(other.delivery_);
  }
  return *this;
}

void AudioCapture::release() noexcept {
  // Tested first because a moved-from capture has neither a stream nor a flag, and the next line
  // dereferences the flag.
  if (!stream_) return;
  if (!stopped_->load(std::memory_order_acquire))
    log::warn(log::target::audio, "AudioCapture dropped without explicit stop() — force-stopping");
  stop();
}

std::expected<std::uint32_t, std::string> AudioCapture::start(std::optional<std::string> device_name,
                                                              ChunkSender main,
                                                              std::optional<ChunkSender> second) {
  platform::AudioHost& host = *host_;

  std::optional<platform::AudioDevice> device;
  if (device_name) {
    auto devices = host.input_devices();
    if (!devices) return std::unexpected(fmt::format("Failed to enumerate devices: {}", devices.error()));
    for (auto& d : *devices) {
      // Devices without a name cannot match, and of several with the same name the first is taken.
      if (d.name && *d.name == *device_name) {
        device = std::move(d);
        break;
      }
    }
    if (!device) {
      log::warn(log::target::audio, "Requested device '{}' not found, falling back to default", *device_name);
      device = host.default_input_device();
    }
  } else {
    device = host.default_input_device();
  }
  if (!device) return std::unexpected(std::string("No input device available"));

  log::info(log::target::audio, "Using input device: {}", device->name.value_or(""));

  auto config = choose_input_config(host, *device);
  if (!config) return std::unexpected(config.error());
  const std::string_view format_name = platform::sample_format_name(config->sample_format);
  log::info(log::target::audio, "Audio config: {} ch, {} Hz, {}", config->channels, config->sample_rate,
            format_name);

  const SampleFormat format = config->sample_format;
  if (format != SampleFormat::f32 && format != SampleFormat::u16 && format != SampleFormat::i16) {
    return std::unexpected(fmt::format("Unsupported sample format: {}", format_name));
  }

  // The context shares this capture's stopped flag, which start() does not reset. A capture that
  // has been halted would discard its buffers if started again, so use a new one.
  auto ctx = std::make_shared<CaptureContext>(stopped_, level_, std::move(main), std::move(second),
                                              config->channels);
  delivery_ = ctx;

  platform::InputCallbacks callbacks;
  callbacks.on_data = [ctx](platform::InputSamples samples) { on_input_samples(*ctx, samples); };
  callbacks.on_error = &on_capture_error;
  ctx.reset();  // from here the callbacks own the context: releasing them closes the channels

  auto stream = host.build_input_stream(
      *device, platform::StreamConfig{config->channels, config->sample_rate, format}, std::move(callbacks));
  if (!stream)
    return std::unexpected(fmt::format("Failed to build {} stream: {}", stream_kind(format), stream.error()));

  if (auto started = (*stream)->start(); !started) {
    stream->reset();
    return std::unexpected(fmt::format("Failed to start audio stream: {}", started.error()));
  }

  if (stream_) stream_->stop();
  stream_ = std::move(*stream);
  // The rate the stream really runs at; the caller must interpret the chunks by it.
  return config->sample_rate;
}

// Never waits for the device and may be repeated. The flag is set before the channels close, so
// that a send refused by a closed channel finds it set and is not counted as a drop.
void AudioCapture::halt() noexcept {
  if (stopped_) stopped_->store(true, std::memory_order_release);
  if (const std::shared_ptr<detail::CaptureDelivery> delivery = delivery_.lock()) {
    delivery->main.close();
    if (delivery->second) delivery->second->close();
  }
}

void AudioCapture::stop() {
  halt();
  if (!stream_) return;
  // Checked only once there is a stream to stop, so a second stop() may be called from a thread
  // that must not block.
  runtime::assert_may_block("AudioCapture::stop");
  auto stream = std::move(stream_);
  stream->stop();
  stream.reset();
  // Zeroed after the stream is gone; any earlier, a buffer still in the callback could write its
  // level over the 0.
  level_->store(0.0);
  log::info(log::target::audio, "Audio capture stopped");
}

runtime::Task<void> stop_on_blocking_pool(runtime::Runtime& runtime, AudioCapture capture) {
  if (!capture.is_running()) co_return;
  // Named, not a temporary inside co_await, which g++ 12 may destroy twice.
  auto stop = [capture = std::move(capture)]() mutable { capture.stop(); };
  co_await runtime.spawn_blocking(std::move(stop));
}

void stop_capture_later(runtime::Runtime& runtime, AudioCapture capture) {
  // Halting on the caller's thread ends delivery now, however long the blocking pool takes to
  // reach the device. It also sets the flag that keeps release() from warning.
  capture.halt();
  if (capture.is_running()) runtime.spawn(stop_on_blocking_pool(runtime, std::move(capture)));
}

// --- pre-warmed captures ----------------------------------------------------------------------------

void release_prewarmed_audio(PrewarmedAudio prewarmed) {
  { AudioCapture capture = std::move(prewarmed.capture); }
  { ChunkReceiver main = std::move(prewarmed.main_receiver); }
  { ChunkReceiver second = std::move(prewarmed.second_receiver); }
  // The scopes above fix the order: the capture goes first, stopping its stream, while both
  // receivers still exist.
  prewarmed.device_name.reset();
}

namespace {

// The whole record moves into the closure, because destroying a running capture stops its device
// and may block.
runtime::Task<void> release_on_blocking_pool(runtime::Runtime& runtime, PrewarmedAudio prewarmed) {
  auto release = [prewarmed = std::move(prewarmed)]() mutable {
    release_prewarmed_audio(std::move(prewarmed));
  };
  co_await runtime.spawn_blocking(std::move(release));
}

}  // namespace

void release_prewarmed_audio(PrewarmedAudio prewarmed, runtime::Runtime& runtime) {
  // Without a running stream there is no device to wait for, so the record is released right here.
  if (!prewarmed.capture.is_running()) return release_prewarmed_audio(std::move(prewarmed));
  runtime.spawn(release_on_blocking_pool(runtime, std::move(prewarmed)));
}

}  // namespace quillo::audio
