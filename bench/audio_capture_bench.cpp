// The capture's data callback: one device buffer converted, down-mixed, measured and sent as a
// chunk. A 10 ms buffer must cost far less than 10 ms (target: under 5 us).
//   cmake --build build --target bench_audio_capture && build/bench_audio_capture
// The host below hands the stream's callbacks to the benchmark, which calls them on its own
// thread as the device library would; the consumer's try_recv is part of each iteration.
#include <cmath>
#include <numbers>

#include <benchmark/benchmark.h>

#include "audio/audio.hpp"

namespace {

using namespace quillo;

class DirectStream final : public platform::InputStream {
 public:
  std::expected<void, std::string> start() override { return {}; }
  void stop() override {}
};

// One device with the given configuration; keeps the callbacks of the stream it builds.
class DirectHost final : public platform::AudioHost {
 public:
  explicit DirectHost(platform::InputConfigRange range) : range_(range) {}
  platform::InputCallbacks callbacks;

  std::optional<platform::AudioDevice> default_input_device() override {
    return platform::AudioDevice{0, "Bench Mic"};
  }
  std::expected<std::vector<platform::AudioDevice>, std::string> input_devices() override {
    return std::vector{platform::AudioDevice{0, "Bench Mic"}};
  }
  std::expected<std::vector<platform::InputConfigRange>, std::string> supported_input_configs(
      const platform::AudioDevice&) override {
    return std::vector{range_};
  }
  std::expected<platform::StreamConfig, std::string> default_input_config(
      const platform::AudioDevice&) override {
    return platform::StreamConfig{range_.channels, range_.max_sample_rate, range_.format};
  }
  std::expected<std::unique_ptr<platform::InputStream>, std::string> build_input_stream(
      const platform::AudioDevice&, const platform::StreamConfig&, platform::InputCallbacks cb) override {
    callbacks = std::move(cb);
    return std::make_unique<DirectStream>();
  }
  // No output side: the benchmark only captures.
  std::optional<platform::AudioDevice> default_output_device() override { return std::nullopt; }
  std::expected<platform::StreamConfig, std::string> default_output_config(
      const platform::AudioDevice&) override {
    return std::unexpected(std::string("no output"));
  }
  std::expected<std::unique_ptr<platform::OutputStream>, std::string> build_output_stream(
      const platform::AudioDevice&, const platform::StreamConfig&, platform::OutputCallbacks) override {
    return std::unexpected(std::string("no output"));
  }

 private:
  platform::InputConfigRange range_;
};

template <class T>
void run_callback(benchmark::State& state, platform::InputConfigRange range, std::vector<T> buffer,
                  bool second) {
  auto host = std::make_shared<DirectHost>(range);
  auto [tx, rx] = runtime::channel<audio::AudioChunk>(1024);
  auto [tx2, rx2] = runtime::channel<audio::AudioChunk>(1024);
  audio::AudioCapture capture(std::make_shared<audio::AudioLevel>(), host);
  std::optional<audio::ChunkSender> second_sender;
  if (second) second_sender.emplace(std::move(tx2));
  if (!capture.start(std::nullopt, std::move(tx), std::move(second_sender))) {
    state.SkipWithError("capture did not start");
    return;
  }
  const platform::InputSamples samples = std::span<const T>(buffer);
  for (auto _ : state) {
    host->callbacks.on_data(samples);
    benchmark::DoNotOptimize(rx.try_recv());
    if (second) benchmark::DoNotOptimize(rx2.try_recv());
  }
  state.SetItemsProcessed(state.iterations());
  capture.stop();
}

std::vector<float> stereo_f32(std::size_t frames) {
  std::vector<float> v(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    v[2 * i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / 48000.0));
    v[2 * i + 1] = 0.25f * static_cast<float>(std::sin(2 * std::numbers::pi * 880 * i / 48000.0));
  }
  return v;
}

// The device offers only stereo float at 48 kHz: 480 frames are one 10 ms buffer.
void BM_F32Stereo48k_480Frames(benchmark::State& state) {
  run_callback(state, {2, 48000, 48000, platform::SampleFormat::f32}, stereo_f32(480), false);
}
BENCHMARK(BM_F32Stereo48k_480Frames);

void BM_F32Stereo48k_480Frames_TwoChannels(benchmark::State& state) {
  run_callback(state, {2, 48000, 48000, platform::SampleFormat::f32}, stereo_f32(480), true);
}
BENCHMARK(BM_F32Stereo48k_480Frames_TwoChannels);

// The preferred case: mono signed 16-bit at 16 kHz, 160 samples per 10 ms.
void BM_I16Mono16k_160Frames(benchmark::State& state) {
  std::vector<std::int16_t> buffer(160);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::int16_t>(i * 97);
  run_callback(state, {1, 16000, 16000, platform::SampleFormat::i16}, std::move(buffer), true);
}
BENCHMARK(BM_I16Mono16k_160Frames);

}  // namespace
