/*
 * Implements the audio host on top of PortAudio: it lists input devices, finds the defaults,
 * probes input formats and opens input and output streams. The host and the streams it builds
 * share one Library, which initialises PortAudio and holds the mutex taken around device and
 * stream calls. A device id is PortAudio's own device index, checked against the current device
 * count each time it comes back from a caller. A built stream is open but silent until start();
 * from then on PortAudio's thread hands buffers to the caller's callbacks without taking the
 * mutex. Since each stream holds the Library too, PortAudio is terminated only after the last of
 * them is closed.
 */
#include "platform/portaudio/portaudio_host.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <portaudio.h>
#include <unistd.h>

#include "text/text.hpp"

namespace quillo::platform::portaudio {
namespace {

// --- keeping ALSA's and JACK's complaints off standard error ----------------------------------

void alsa_quiet(const char*, int, const char*, int, const char*, ...) {}
void jack_quiet(const char*) {}

// Installs no-op message handlers in ALSA and (when PortAudio loaded it) JACK, once.
void silence_library_messages() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Both libraries keep one handler for the whole process, so once is enough however many hosts
    // are made.
    snd_lib_error_set_handler(&alsa_quiet);
    using JackSetter = void (*)(void (*)(const char*));
    // Looking the setters up by name avoids linking against JACK; where the symbol is not loaded,
    // dlsym gives null and that setter is skipped.
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
      if (auto setter = reinterpret_cast<JackSetter>(dlsym(RTLD_DEFAULT, name))) setter(&jack_quiet);
    }
  });
}

// Runs `f` with file descriptor 2 pointed at /dev/null: device probing in PortAudio's
// initialisation prints through paths that no handler reaches.
template <class F>
auto with_stderr_silenced(F&& f) {
  // Flushed first so that text already buffered still reaches the real standard error. The
  // redirection holds for every thread of the process while `f` runs, and `f` must return a value.
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Redirects only when the old descriptor was saved, because otherwise nothing could put it back;
  // `f` then simply runs with its output visible.
  if (saved >= 0 && null_fd >= 0) dup2(null_fd, STDERR_FILENO);
  auto result = f();
  // Text buffered while `f` ran has to go out now, while descriptor 2 still points at /dev/null,
  // or it would appear after the restore.
  std::fflush(stderr);
  if (saved >= 0) {
    dup2(saved, STDERR_FILENO);
    close(saved);
  }
  if (null_fd >= 0) close(null_fd);
  return result;
}

// Also takes the negative values that PortAudio's index and count functions return in place of a
// result, since those are error codes as well.
std::string pa_error_text(PaError error) {
  const char* text = Pa_GetErrorText(error);
  return text ? text : "unknown PortAudio error";
}

// --- the library's state, shared by the host and its streams ------------------------------------

// Every PortAudio call is made under `mutex`: PortAudio itself is not thread-safe.
struct Library {
  std::mutex mutex;
  // Set in the constructor and unchanged afterwards. When false, `init_error` holds the reason and
  // the host's methods answer with an error or no device.
  bool initialized = false;
  std::string init_error;

  // The handlers go in before Pa_Initialize because that call probes the devices and triggers the
  // messages. No lock is needed: nobody else can hold this object yet.
  Library() {
    silence_library_messages();
    const PaError error = with_stderr_silenced([] { return Pa_Initialize(); });
    if (error == paNoError) {
      initialized = true;
    } else {
      init_error = pa_error_text(error);
    }
  }
  ~Library() {
    // PortAudio requires Pa_Terminate to be paired with a successful Pa_Initialize, so a failed
    // start is not terminated.
    if (initialized) Pa_Terminate();
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Under `mutex`: the device index behind `device`, when PortAudio still knows it.
  std::optional<PaDeviceIndex> index_of(const AudioDevice& device) const {
    // A negative count is an error code and is clamped to 0, which refuses every id. With a count
    // of 4, ids 0 to 3 pass and 4 does not. The comparison is done in 64 bits, before the id is
    // narrowed to PortAudio's index type.
    if (!initialized || device.id >= static_cast<std::uint64_t>(std::max(Pa_GetDeviceCount(), 0)))
      return std::nullopt;
    return static_cast<PaDeviceIndex>(device.id);
  }
};

// A device whose name is missing or not valid UTF-8 is still offered, only without a name.
std::optional<std::string> readable_name(const PaDeviceInfo* info) {
  if (!info || !info->name || !text::is_valid_utf8(info->name)) return std::nullopt;
  return std::string(info->name);
}

// The formats this host can open. An empty result makes the build methods refuse the configuration
// before they touch a device.
std::optional<PaSampleFormat> pa_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::i16:
      return paInt16;
    case SampleFormat::f32:
      return paFloat32;
    default:
      return std::nullopt;
  }
}

// Also the answer when PortAudio never initialised, because index_of then finds no device, and
// when start() is called on a closed stream.
const std::string device_gone = "The audio device is no longer available";

// --- streams ---------------------------------------------------------------------------------

// The life cycle both stream kinds share: open, start, stop (which returns only once the
// callback thread is done with its last buffer), close. `Derived` supplies the data callback
// and the name used when a stream ends by itself. The callback sees the stream as a `Derived`,
// so `Derived`'s destructor closes the stream (`close`) before that part of the object ends.
template <class Derived, class Interface, class Callbacks>
class PortAudioStream : public Interface {
 public:
  PortAudioStream(std::shared_ptr<Library> library, StreamConfig config, Callbacks callbacks)
      : library_(std::move(library)), config_(config), callbacks_(std::move(callbacks)) {}

  // Does nothing after a derived destructor has closed the stream, since `stream_` is null by
  // then. `library_` is released only after this body, so the mutex outlives its last use here.
  ~PortAudioStream() override { close(); }

  // Stops the stream and closes it; no callback runs once this returns. Idempotent.
  void close() {
    // stop() takes the mutex itself and the mutex is not recursive, so it has to return before the
    // lock below is taken.
    stop();
    std::lock_guard lock(library_->mutex);
    if (stream_) Pa_CloseStream(stream_);
    stream_ = nullptr;
  }

  // Under the library's mutex.
  std::expected<void, std::string> open_locked(PaDeviceIndex index, PaSampleFormat format) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (!info) return std::unexpected(device_gone);
    PaStreamParameters params{};
    params.device = index;
    params.channelCount = config_.channels;
    params.sampleFormat = format;
    params.suggestedLatency = Derived::suggested_latency(*info);
    const bool input = Derived::is_input;
    // `this` is passed as a PortAudioStream pointer, and the callbacks must cast back to that same
    // type first. The buffer size is left to PortAudio and may differ from call to call, so
    // on_audio relies on its `frames` argument alone.
    const PaError error =
        Pa_OpenStream(&stream_, input ? &params : nullptr, input ? nullptr : &params, config_.sample_rate,
                      paFramesPerBufferUnspecified, paNoFlag, &Derived::on_audio, this);
    if (error != paNoError) {
      // close() and start() take a non-null `stream_` to mean an open stream, so a failed open
      // must leave it null.
      stream_ = nullptr;
      return std::unexpected(pa_error_text(error));
    }
    // PortAudio accepts this callback only while the stream is stopped, so it is set here, before
    // start() can run.
    Pa_SetStreamFinishedCallback(stream_, &PortAudioStream::on_finished);
    return {};
  }

  std::expected<void, std::string> start() override {
    std::lock_guard lock(library_->mutex);
    if (!stream_) return std::unexpected(device_gone);
    // Cleared before the stream starts, because on_finished may run on PortAudio's thread as soon
    // as it does; a value left from an earlier stop() would hide an unexpected end.
    stopping_.store(false);
    const PaError error = Pa_StartStream(stream_);
    if (error != paNoError) return std::unexpected(pa_error_text(error));
    running_ = true;
    return {};
  }

  // Pa_StopStream waits for the callback thread while this holds the library's mutex. A data or
  // error callback must therefore not call the host or a stream, or the two threads would wait for
  // each other. Calling it on a stopped or closed stream does nothing.
  void stop() override {
    std::lock_guard lock(library_->mutex);
    if (!stream_ || !running_) return;
    // Set before Pa_StopStream because on_finished runs during that call and would otherwise
    // report a requested stop as an error.
    stopping_.store(true);
    Pa_StopStream(stream_);
    running_ = false;
  }

 protected:
  static void on_finished(void* user) {
    auto* self = static_cast<PortAudioStream*>(user);
    // Reports only an end that stop() did not ask for. It runs on PortAudio's side without the
    // mutex.
    if (!self->stopping_.load() && self->callbacks_.on_error) self->callbacks_.on_error(Derived::ended_text);
  }

  std::shared_ptr<Library> library_;
  StreamConfig config_;
  Callbacks callbacks_;
  PaStream* stream_ = nullptr;
  // Read and written under the library's mutex.
  bool running_ = false;
  // Atomic because on_finished reads it without the mutex, which stop() is holding at that moment.
  std::atomic<bool> stopping_{false};
};

class PortAudioInputStream final : public PortAudioStream<PortAudioInputStream, InputStream, InputCallbacks> {
 public:
  using PortAudioStream::PortAudioStream;
  ~PortAudioInputStream() override { close(); }

  static constexpr bool is_input = true;
  static constexpr const char* ended_text = "Input stream ended unexpectedly";
  static double suggested_latency(const PaDeviceInfo& info) { return info.defaultLowInputLatency; }

  static int on_audio(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags flags, void* user) {
    // Undoes the conversion made in open_locked: from void pointer to the base type that was
    // passed, then down to the derived one.
    auto* self = static_cast<PortAudioInputStream*>(static_cast<PortAudioStream*>(user));
    // An overflow means that earlier samples were lost; the current buffer is still delivered
    // below.
    if ((flags & paInputOverflow) && self->callbacks_.on_error) self->callbacks_.on_error("Input overflow");
    if (!self->callbacks_.on_data) return paContinue;
    // Samples are interleaved, so 480 frames of stereo give 960 samples. A null buffer becomes an
    // empty span instead of being read.
    const std::size_t count = input ? frames * self->config_.channels : 0;
    if (self->config_.format == SampleFormat::f32) {
      self->callbacks_.on_data(std::span(static_cast<const float*>(input), count));
    } else {
      // Only i16 is left here, since pa_format lets no other format through to an open stream.
      self->callbacks_.on_data(std::span(static_cast<const std::int16_t*>(input), count));
    }
    return paContinue;
  }
};

class PortAudioOutputStream final
    : public PortAudioStream<PortAudioOutputStream, OutputStream, OutputCallbacks> {
 public:
  using PortAudioStream::PortAudioStream;
  ~PortAudioOutputStream() override { close(); }

  static constexpr bool is_input = false;
  static constexpr const char* ended_text = "Output stream ended unexpectedly";
  // Cues need no low latency, only no gaps on a busy machine.
  static double suggested_latency(const PaDeviceInfo& info) { return info.defaultHighOutputLatency; }

  static int on_audio(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags flags, void* user) {
    auto* self = static_cast<PortAudioOutputStream*>(static_cast<PortAudioStream*>(user));
    if ((flags & paOutputUnderflow) && self->callbacks_.on_error)
      self->callbacks_.on_error("Output underflow");
    // With no buffer to fill, the callback is not asked for samples and the stream goes on.
    if (!output) return paContinue;
    const std::size_t count = frames * self->config_.channels;
    if (self->config_.format == SampleFormat::f32) {
      fill(self->callbacks_, std::span(static_cast<float*>(output), count));
    } else {
      fill(self->callbacks_, std::span(static_cast<std::int16_t*>(output), count));
    }
    return paContinue;
  }

 private:
  template <class T>
  static void fill(const OutputCallbacks& callbacks, std::span<T> samples) {
    // The buffer is not cleared first, so on_data must write every sample of the span. Without
    // on_data it is filled with zeros, which is silence in both formats.
    if (callbacks.on_data) {
      callbacks.on_data(samples);
    } else {
      std::fill(samples.begin(), samples.end(), T{0});
    }
  }
};

// --- the host ----------------------------------------------------------------------------------

// Rates probed for each device; every probe opens the device, so the list stays short and the
// result is kept per device (the device list itself never changes while the host lives).
constexpr double probe_rates[] = {8000, 16000, 22050, 32000, 44100, 48000, 96000};

class PortAudioHost final : public AudioHost {
 public:
  PortAudioHost() : library_(std::make_shared<Library>()) {}

  std::optional<AudioDevice> default_input_device() override {
    std::lock_guard lock(library_->mutex);
    if (!library_->initialized) return std::nullopt;
    // An error from Pa_GetDefaultHostApi is a negative index, for which Pa_GetHostApiInfo returns
    // null, so the one check below covers both calls.
    const PaHostApiInfo* api = Pa_GetHostApiInfo(Pa_GetDefaultHostApi());
    if (!api || api->defaultInputDevice == paNoDevice) return std::nullopt;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(api->defaultInputDevice);
    if (!info || info->maxInputChannels <= 0) return std::nullopt;
    return AudioDevice{static_cast<std::uint64_t>(api->defaultInputDevice), readable_name(info)};
  }

  std::expected<std::vector<AudioDevice>, std::string> input_devices() override {
    std::lock_guard lock(library_->mutex);
    if (!library_->initialized) return std::unexpected(library_->init_error);
    const PaHostApiIndex api = Pa_GetDefaultHostApi();
    if (api < 0) return std::unexpected(pa_error_text(api));
    const PaDeviceIndex count = Pa_GetDeviceCount();
    if (count < 0) return std::unexpected(pa_error_text(count));
    std::vector<AudioDevice> devices;
    for (PaDeviceIndex index = 0; index < count; ++index) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
      // PortAudio lists the same hardware once for each host API, so only the default API's
      // devices are kept. They keep their global index as id: if that API owns indices 3 to 5, the
      // ids are 3 to 5, as index_of expects.
      if (!info || info->hostApi != api || info->maxInputChannels <= 0) continue;
      devices.push_back(AudioDevice{static_cast<std::uint64_t>(index), readable_name(info)});
    }
    return devices;
  }

  std::expected<std::vector<InputConfigRange>, std::string> supported_input_configs(
      const AudioDevice& device) override {
    std::lock_guard lock(library_->mutex);
    const auto index = library_->index_of(device);
    const PaDeviceInfo* info = index ? Pa_GetDeviceInfo(*index) : nullptr;
    if (!info) return std::unexpected(device_gone);
    // Probing is slow, so the first answer is reused, even an empty one.
    if (auto cached = probed_.find(*index); cached != probed_.end()) return cached->second;

    std::vector<double> rates(std::begin(probe_rates), std::end(probe_rates));
    // Rounded so that a default such as 44099.99 merges with the listed 44100 and converts exactly
    // to whole hertz below.
    if (info->defaultSampleRate > 0) rates.push_back(std::round(info->defaultSampleRate));
    // std::unique drops only neighbouring duplicates, so the list must be sorted first. A default
    // of 48000 leaves seven rates, one of 192000 makes eight.
    std::sort(rates.begin(), rates.end());
    rates.erase(std::unique(rates.begin(), rates.end()), rates.end());

    std::vector<InputConfigRange> ranges;
    // At most mono and stereo are tried, which bounds the work: 2 channel counts, 2 formats and up
    // to 8 rates make 32 probes.
    const int max_channels = std::min(info->maxInputChannels, 2);
    for (int channels = 1; channels <= max_channels; ++channels) {
      for (SampleFormat format : {SampleFormat::i16, SampleFormat::f32}) {
        PaStreamParameters input{};
        input.device = *index;
        input.channelCount = channels;
        input.sampleFormat = *pa_format(format);
        input.suggestedLatency = info->defaultLowInputLatency;
        for (double rate : rates) {
          if (Pa_IsFormatSupported(&input, nullptr, rate) != paFormatIsSupported) continue;
          const auto hz = static_cast<std::uint32_t>(rate);
          // Each accepted rate becomes a range whose lowest and highest rate are equal, because
          // the rates between two probed ones were not tested.
          ranges.push_back(InputConfigRange{static_cast<std::uint16_t>(channels), hz, hz, format});
        }
      }
    }
    probed_.emplace(*index, ranges);
    return ranges;
  }

  // Built from the device's own description without probing. Channels are capped at 2, so an
  // 8-channel interface gives stereo, and the format is f32 whatever the hardware uses, as
  // PortAudio converts samples.
  std::expected<StreamConfig, std::string> default_input_config(const AudioDevice& device) override {
    std::lock_guard lock(library_->mutex);
    const auto index = library_->index_of(device);
    const PaDeviceInfo* info = index ? Pa_GetDeviceInfo(*index) : nullptr;
    if (!info) return std::unexpected(device_gone);
    if (info->maxInputChannels <= 0 || info->defaultSampleRate <= 0) {
      return std::unexpected(std::string("The device has no input configuration"));
    }
    return StreamConfig{static_cast<std::uint16_t>(std::min(info->maxInputChannels, 2)),
                        static_cast<std::uint32_t>(std::round(info->defaultSampleRate)), SampleFormat::f32};
  }

  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const AudioDevice& device, const StreamConfig& config, InputCallbacks callbacks) override {
    const auto format = pa_format(config.format);
    if (!format) {
      return std::unexpected(unsupported_format_text(config.format));
    }
    // Created before the lock on purpose. On an early return the lock is released first and the
    // stream destroyed after it; in the reverse order, close() in its destructor would wait for
    // the mutex this thread already holds.
    auto stream = std::make_unique<PortAudioInputStream>(library_, config, std::move(callbacks));
    std::lock_guard lock(library_->mutex);
    const auto index = library_->index_of(device);
    if (!index) return std::unexpected(device_gone);
    if (auto opened = stream->open_locked(*index, *format); !opened) return std::unexpected(opened.error());
    return std::unique_ptr<InputStream>(std::move(stream));
  }

  std::optional<AudioDevice> default_output_device() override {
    std::lock_guard lock(library_->mutex);
    if (!library_->initialized) return std::nullopt;
    const PaHostApiInfo* api = Pa_GetHostApiInfo(Pa_GetDefaultHostApi());
    if (!api || api->defaultOutputDevice == paNoDevice) return std::nullopt;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(api->defaultOutputDevice);
    if (!info || info->maxOutputChannels <= 0) return std::nullopt;
    return AudioDevice{static_cast<std::uint64_t>(api->defaultOutputDevice), readable_name(info)};
  }

  // The output counterpart of default_input_config, with the same cap of two channels and the same
  // f32 format.
  std::expected<StreamConfig, std::string> default_output_config(const AudioDevice& device) override {
    std::lock_guard lock(library_->mutex);
    const auto index = library_->index_of(device);
    const PaDeviceInfo* info = index ? Pa_GetDeviceInfo(*index) : nullptr;
    if (!info) return std::unexpected(device_gone);
    if (info->maxOutputChannels <= 0 || info->defaultSampleRate <= 0) {
      return std::unexpected(std::string("The device has no output configuration"));
    }
    return StreamConfig{static_cast<std::uint16_t>(std::min(info->maxOutputChannels, 2)),
                        static_cast<std::uint32_t>(std::round(info->defaultSampleRate)), SampleFormat::f32};
  }

  std::expected<std::unique_ptr<OutputStream>, std::string> build_output_stream(
      const AudioDevice& device, const StreamConfig& config, OutputCallbacks callbacks) override {
    const auto format = pa_format(config.format);
    if (!format) return std::unexpected(unsupported_format_text(config.format, "output"));
    // Must stay ahead of the lock for the same reason as in build_input_stream: a stream that
    // fails to open locks the mutex in its destructor.
    auto stream = std::make_unique<PortAudioOutputStream>(library_, config, std::move(callbacks));
    std::lock_guard lock(library_->mutex);
    const auto index = library_->index_of(device);
    if (!index) return std::unexpected(device_gone);
    if (auto opened = stream->open_locked(*index, *format); !opened) return std::unexpected(opened.error());
    return std::unique_ptr<OutputStream>(std::move(stream));
  }

 private:
  static std::string unsupported_format_text(SampleFormat format, std::string_view direction = "input") {
    return std::string("PortAudio cannot open ") + std::string(sample_format_name(format)) + " " +
           std::string(direction) + " streams";
  }

  // Shared with every stream built here, so a stream keeps working after the host is gone.
  std::shared_ptr<Library> library_;
  std::map<PaDeviceIndex, std::vector<InputConfigRange>> probed_;  // under the library's mutex
};

}  // namespace

// Each call creates a new host with a Library of its own. A failed PortAudio start still yields a
// host; input_devices then returns the reason.
std::shared_ptr<AudioHost> make_portaudio_host() { return std::make_shared<PortAudioHost>(); }

}  // namespace quillo::platform::portaudio

namespace quillo::platform {

// Makes PortAudio the system's audio host for callers that do not name a backend.
std::shared_ptr<AudioHost> make_system_audio_host() { return portaudio::make_portaudio_host(); }

}  // namespace quillo::platform
