// Playing the cue sounds: one output stream per cue on the default output device, fed by a
// data callback that holds each cue sample for as many device frames as the rates ask.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "audio/audio.hpp"
#include "audio/pcm16.hpp"
#include "audio/stream_kind.hpp"
#include "log/log.hpp"
#include "platform/program_end.hpp"

namespace quillo::audio {

using platform::SampleFormat;

namespace {

// What one stream's data callback reads: the shared PCM buffer and the fixed figures of the
// resampling; the frame position is the callback's own.
struct CueVoice {
  std::shared_ptr<const std::vector<std::uint8_t>> pcm;
  std::uint64_t frames = 0;       // N: output length in device frames
  std::uint64_t cue_rate = 0;     // R
  std::uint64_t device_rate = 0;  // D
  float volume = 1.0f;

  // The cue sample that plays at output frame `position`, scaled to -1...1 and by the volume.
  float sample_at(std::uint64_t position) const {
    if (position >= frames || device_rate == 0) return 0.0f;
    const std::uint64_t j = position * cue_rate / device_rate;  // the nearest earlier cue sample
    if (j >= pcm->size() / 2) return 0.0f;
    return static_cast<float>(pcm16::sample(*pcm, j)) / 32768.0f * volume;
  }
};

inline float to_device(float v, float*) { return v; }
inline std::int16_t to_device(float v, std::int16_t*) {
  return static_cast<std::int16_t>(std::clamp(std::round(v * 32767.0f), -32768.0f, 32767.0f));
}
inline std::uint16_t to_device(float v, std::uint16_t*) {
  const float u = std::clamp((v + 1.0f) * 0.5f, 0.0f, 1.0f);
  return static_cast<std::uint16_t>(std::clamp(std::round(u * 65535.0f), 0.0f, 65535.0f));
}

// The data callback: every value of a frame gets the frame's cue sample; a trailing partial frame
// is filled as far as it goes. No lock, no allocation.
struct CueCallback {
  CueVoice voice;
  std::size_t channels = 1;
  std::uint64_t position = 0;  // P

  template <class T>
  void fill(std::span<T> buffer) {
    for (std::size_t i = 0; i < buffer.size(); i += channels) {
      const T value = to_device(voice.sample_at(position), static_cast<T*>(nullptr));
      ++position;
      std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(i),
                buffer.begin() + static_cast<std::ptrdiff_t>(std::min(buffer.size(), i + channels)), value);
    }
  }
  void operator()(platform::OutputSamples samples) {
    std::visit([this](auto span) { fill(span); }, samples);
  }
};

std::atomic<bool> start_cue_flag{false};

// The cue threads not joined yet. A thread marks itself done as it ends; each new cue joins the
// ones that are done, and wait_for_cues joins them all.
class CueThreads {
 public:
  ~CueThreads() { join_all(); }

  template <class Run>
  void start(Run run) {
    std::lock_guard lock(mutex_);
    reap_locked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Entry{std::thread([run = std::move(run), done] {
                               run();
                               done->store(true);
                             }),
                             done});
  }

  void join_all() {
    std::vector<Entry> joining;
    {
      std::lock_guard lock(mutex_);
      joining.swap(threads_);
    }
    for (auto& entry : joining) entry.thread.join();
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void reap_locked() {
    std::erase_if(threads_, [](Entry& entry) {
      if (!entry.done->load()) return false;
      entry.thread.join();
      return true;
    });
  }

  std::mutex mutex_;
  std::vector<Entry> threads_;
};

CueThreads& cue_threads() {
  static CueThreads threads;
  static std::once_flag at_end;
  // The program ends without unwinding its objects: its end waits for the cues there.
  std::call_once(at_end, [] { platform::at_program_end(&wait_for_cues); });
  return threads;
}

// Runs one cue body on a thread of its own, on the audio host installed when the cue was asked
// for; a thread that cannot be started is the same as a cue that did not play. `on_end` runs
// when the body is over, however it ended.
template <class OnEnd>
void spawn_cue_thread(std::expected<void, std::string> (*body)(platform::AudioHost&), OnEnd on_end) {
  auto run = [body, on_end, host = platform::audio_host()] {
    struct AtEnd {
      OnEnd f;
      ~AtEnd() { f(); }
    } at_end{on_end};
    try {
      (void)body(*host);
    } catch (const std::exception& e) {
      log::debug(log::target::audio, "Cue thread ended abnormally: {}", e.what());
    } catch (...) {
      log::debug(log::target::audio, "Cue thread ended abnormally");
    }
  };
  try {
    cue_threads().start(std::move(run));
  } catch (const std::exception&) {
    on_end();
  }
}

std::expected<void, std::string> failed(std::string line) {
  log::debug(log::target::audio, "{}", line);
  return std::unexpected(std::move(line));
}

}  // namespace

std::expected<void, std::string> play_cue_pcm(const CuePcm& cue) {
  return play_cue_pcm(cue, *platform::audio_host());
}

std::expected<void, std::string> play_cue_pcm(const CuePcm& cue, platform::AudioHost& host) {
  const auto device = host.default_output_device();
  if (!device) return std::unexpected(std::string("No output device available"));
  const auto config = host.default_output_config(*device);
  if (!config) return std::unexpected(fmt::format("Failed to query output config: {}", config.error()));

  CueVoice voice;
  voice.pcm = cue.pcm ? cue.pcm : std::make_shared<const std::vector<std::uint8_t>>();
  voice.cue_rate = cue.sample_rate;
  voice.device_rate = config->sample_rate;
  voice.volume = cue.volume;
  const std::uint64_t samples = voice.pcm->size() / 2;
  voice.frames =
      voice.cue_rate == 0 ? 0 : (samples * voice.device_rate + voice.cue_rate - 1) / voice.cue_rate;

  const SampleFormat format = config->format;
  if (format != SampleFormat::f32 && format != SampleFormat::u16 && format != SampleFormat::i16) {
    return std::unexpected(
        fmt::format("Unsupported output sample format: {}", platform::sample_format_name(format)));
  }

  platform::OutputCallbacks callbacks;
  callbacks.on_data = CueCallback{voice, config->channels == 0 ? std::size_t{1} : config->channels, 0};
  callbacks.on_error = [](std::string_view error) {
    log::error(log::target::audio, "Cue output error: {}", error);
  };
  auto stream = host.build_output_stream(*device, *config, std::move(callbacks));
  if (!stream) {
    return std::unexpected(
        fmt::format("Failed to build {} output stream: {}", stream_kind(format), stream.error()));
  }
  if (auto started = (*stream)->start(); !started) {
    stream->reset();
    return std::unexpected(fmt::format("Failed to play cue: {}", started.error()));
  }

  const double seconds = voice.device_rate == 0
                             ? 0.0
                             : static_cast<double>(voice.frames) / static_cast<double>(voice.device_rate);
  std::this_thread::sleep_for(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)) +
      std::chrono::milliseconds(20));
  stream->reset();  // releasing the stream stops the output
  return {};
}

// --- the cue threads --------------------------------------------------------------------------

std::expected<void, std::string> play_start_cue() { return play_start_cue(*platform::audio_host()); }

std::expected<void, std::string> play_start_cue(platform::AudioHost& host) {
  auto cue = parse_cue_wav(start_cue_image());
  if (!cue) return failed(fmt::format("Start cue unavailable: {}", cue.error()));
  cue->volume = 1.0f;
  if (auto played = play_cue_pcm(*cue, host); !played)
    return failed(fmt::format("Start cue unavailable: {}", played.error()));
  return {};
}

std::expected<void, std::string> play_stop_cue() { return play_stop_cue(*platform::audio_host()); }

namespace {

// The stop cue: the start cue's samples, last first, each sample keeping its two bytes in
// little-endian order. Made once, on the first stop; none when the start cue is no valid WAV.
const std::optional<CuePcm>& stop_cue() {
  static const std::optional<CuePcm> cue = []() -> std::optional<CuePcm> {
    auto start = parse_cue_wav(start_cue_image());
    if (!start) return std::nullopt;
    const std::vector<std::uint8_t>& forward = *start->pcm;
    std::vector<std::uint8_t> reversed(forward.size());
    for (std::size_t i = 0; i + 1 < forward.size(); i += 2) {
      const std::size_t to = forward.size() - 2 - i;
      reversed[to] = forward[i];
      reversed[to + 1] = forward[i + 1];
    }
    return CuePcm{std::make_shared<const std::vector<std::uint8_t>>(std::move(reversed)), start->sample_rate,
                  1.0f};
  }();
  return cue;
}

}  // namespace

std::expected<void, std::string> play_stop_cue(platform::AudioHost& host) {
  const std::optional<CuePcm>& cue = stop_cue();
  if (!cue) return failed("start cue must be a valid wav");
  if (auto played = play_cue_pcm(*cue, host); !played)
    return failed(fmt::format("Stop cue unavailable: {}", played.error()));
  return {};
}

std::expected<void, std::string> play_error_cue() { return play_error_cue(*platform::audio_host()); }

std::expected<void, std::string> play_error_cue(platform::AudioHost& host) {
  auto cue = parse_cue_wav(error_cue_image());
  if (!cue) return failed(fmt::format("Error cue unavailable: {}", cue.error()));
  cue->volume = 0.4f;
  if (auto played = play_cue_pcm(*cue, host); !played)
    return failed(fmt::format("Error cue playback failed: {}", played.error()));
  return {};
}

void spawn_start_cue() {
  if (start_cue_flag.exchange(true)) return;  // a start cue is already sounding
  spawn_cue_thread(&play_start_cue, [] { start_cue_flag.store(false); });
}

void spawn_stop_cue() {
  spawn_cue_thread(&play_stop_cue, [] {});
}

void spawn_error_cue() {
  spawn_cue_thread(&play_error_cue, [] {});
}

bool start_cue_playing() { return start_cue_flag.load(); }

void wait_for_cues() { cue_threads().join_all(); }

}  // namespace quillo::audio
