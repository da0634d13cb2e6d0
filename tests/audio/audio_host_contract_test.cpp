// The AudioHost contract, run against every backend built here: the scripted host below, and
// PortAudio under the PulseAudio test server (portaudio/portaudio_contract_test.cpp). Every wait
// is for an outcome under a generous deadline: a loaded machine delivers the same buffers later.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "audio/audio.hpp"
#include "audio/audio_host_contract.hpp"
#include "platform/fake/scripted_audio.hpp"
#include "support/eventually.hpp"

namespace quillo::audio {
namespace {

using namespace std::chrono_literals;
using platform::SampleFormat;
using platform::StreamConfig;

// A real device may take its time to start and deliver.
constexpr auto device_limit = 60s;

// The variant alternative a buffer of `format` comes in (the order of InputSamples and OutputSamples).
std::size_t alternative(SampleFormat format) {
  switch (format) {
    case SampleFormat::u16:
      return 1;
    case SampleFormat::f32:
      return 2;
    default:
      return 0;
  }
}

// What one stream's callbacks saw, written on the library's thread.
struct Seen {
  explicit Seen(StreamConfig config) : config(config) {}
  const StreamConfig config;
  std::atomic<std::size_t> buffers{0};
  std::atomic<std::size_t> wrong_format{0};  // a buffer not in the stream's format
  std::atomic<std::size_t> ragged{0};        // a buffer that is not a whole number of frames
  std::atomic<bool> released{false};         // set once stop() or the destructor has returned
  std::atomic<std::size_t> after_release{0};

  template <class Samples>
  void buffer(const Samples& samples) {
    if (released.load()) ++after_release;
    if (samples.index() != alternative(config.format)) ++wrong_format;
    std::visit([&](auto span) { ragged += span.size() % config.channels != 0 ? 1 : 0; }, samples);
    ++buffers;
  }
};

// How a test lets go of a running stream.
enum class Ending { stop_then_release, release_running };

struct StreamCase {
  const char* name;
  bool capture_choice;  // the configuration the capture picks, else the device's default
  Ending ending;
};

constexpr StreamCase stream_cases[] = {
    {"the capture's configuration, stopped", true, Ending::stop_then_release},
    {"the device's default configuration, released while running", false, Ending::release_running},
};

TEST_P(AudioHostContract, OffersADefaultInputAmongItsDevicesWithItsConfigurations) {
  const auto device = host->default_input_device();
  ASSERT_TRUE(device);
  const auto devices = host->input_devices();
  ASSERT_TRUE(devices) << devices.error();
  EXPECT_TRUE(
      std::any_of(devices->begin(), devices->end(), [&](const auto& d) { return d.id == device->id; }));

  const auto ranges = host->supported_input_configs(*device);
  ASSERT_TRUE(ranges) << ranges.error();
  ASSERT_FALSE(ranges->empty());
  for (const auto& r : *ranges) {
    EXPECT_GE(r.channels, 1);
    EXPECT_GT(r.min_sample_rate, 0u);
    EXPECT_LE(r.min_sample_rate, r.max_sample_rate);
  }
  const auto def = host->default_input_config(*device);
  ASSERT_TRUE(def) << def.error();
  EXPECT_GE(def->channels, 1);
  EXPECT_GT(def->sample_rate, 0u);

  const auto output = host->default_output_device();
  ASSERT_TRUE(output);
  const auto out_config = host->default_output_config(*output);
  ASSERT_TRUE(out_config) << out_config.error();
  EXPECT_GE(out_config->channels, 1);
  EXPECT_GT(out_config->sample_rate, 0u);
}

TEST_P(AudioHostContract, RefusesUnknownDevicesAndFormatsNoStreamTakes) {
  const platform::AudioDevice unknown{1'000'000, "Not a device"};
  const StreamConfig mono{1, 16000, SampleFormat::i16};
  EXPECT_FALSE(host->supported_input_configs(unknown));
  EXPECT_FALSE(host->default_input_config(unknown));
  EXPECT_FALSE(host->build_input_stream(unknown, mono, {}));
  EXPECT_FALSE(host->default_output_config(unknown));
  EXPECT_FALSE(host->build_output_stream(unknown, mono, {}));

  const auto device = host->default_input_device();
  ASSERT_TRUE(device);
  const auto i32 = host->build_input_stream(*device, StreamConfig{1, 16000, SampleFormat::i32}, {});
  ASSERT_FALSE(i32);
  EXPECT_FALSE(i32.error().empty());
  const auto output = host->default_output_device();
  ASSERT_TRUE(output);
  EXPECT_FALSE(host->build_output_stream(*output, StreamConfig{1, 48000, SampleFormat::f64}, {}));
}

TEST_P(AudioHostContract, InputStreamsDeliverWholeFramesOfTheirFormatUntilStopped) {
  const auto device = host->default_input_device();
  ASSERT_TRUE(device);
  for (const auto& c : stream_cases) {
    SCOPED_TRACE(c.name);
    StreamConfig config;
    if (c.capture_choice) {
      const auto chosen = choose_input_config(*host, *device);
      ASSERT_TRUE(chosen) << chosen.error();
      config = {chosen->channels, chosen->sample_rate, chosen->sample_format};
    } else {
      const auto def = host->default_input_config(*device);
      ASSERT_TRUE(def) << def.error();
      config = *def;
    }
    ASSERT_GE(config.channels, 1);
    auto seen = std::make_shared<Seen>(config);
    platform::InputCallbacks callbacks;
    callbacks.on_data = [seen](platform::InputSamples samples) { seen->buffer(samples); };
    auto stream = host->build_input_stream(*device, config, std::move(callbacks));
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->start());
    EXPECT_TRUE(quillo::test::eventually([&] { return seen->buffers.load() >= 5; }, device_limit))
        << "fewer than 5 buffers in a minute";

    if (c.ending == Ending::stop_then_release) {
      (*stream)->stop();
      seen->released = true;
      (*stream)->stop();  // a second stop is harmless
    }
    stream->reset();
    seen->released = true;
    // Once the released stream has let go of its callbacks, none can come any more.
    EXPECT_TRUE(quillo::test::eventually([&] { return seen.use_count() == 1; }, device_limit))
        << "the callbacks are kept";
    EXPECT_EQ(seen->after_release.load(), 0u);
    EXPECT_EQ(seen->wrong_format.load(), 0u);
    EXPECT_EQ(seen->ragged.load(), 0u);
  }
}

TEST_P(AudioHostContract, OutputStreamsAskForWholeFramesOfTheirFormatUntilStopped) {
  const auto device = host->default_output_device();
  ASSERT_TRUE(device);
  const auto config = host->default_output_config(*device);
  ASSERT_TRUE(config) << config.error();
  ASSERT_GE(config->channels, 1);
  for (const Ending ending : {Ending::stop_then_release, Ending::release_running}) {
    SCOPED_TRACE(ending == Ending::stop_then_release ? "stopped" : "released while running");
    auto seen = std::make_shared<Seen>(*config);
    platform::OutputCallbacks callbacks;
    callbacks.on_data = [seen](platform::OutputSamples samples) {
      std::visit([](auto span) { std::fill(span.begin(), span.end(), 0); }, samples);
      seen->buffer(samples);
    };
    auto stream = host->build_output_stream(*device, *config, std::move(callbacks));
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->start());
    EXPECT_TRUE(quillo::test::eventually([&] { return seen->buffers.load() >= 3; }, device_limit))
        << "fewer than 3 buffers in a minute";
    if (ending == Ending::stop_then_release) {
      (*stream)->stop();
      seen->released = true;
    }
    stream->reset();
    seen->released = true;
    EXPECT_TRUE(quillo::test::eventually([&] { return seen.use_count() == 1; }, device_limit))
        << "the callbacks are kept";
    EXPECT_EQ(seen->after_release.load(), 0u);
    EXPECT_EQ(seen->wrong_format.load(), 0u);
    EXPECT_EQ(seen->ragged.load(), 0u);
  }
}

// The capture's own data callback on this backend's thread: mono chunks at 16 kHz, and a level.
TEST_P(AudioHostContract, CaptureTurnsItsBuffersIntoMonoChunks) {
  auto level = std::make_shared<AudioLevel>();
  auto [tx, rx] = runtime::channel<AudioChunk>(1024);
  AudioCapture capture(level, host);
  const auto rate = capture.start(std::nullopt, std::move(tx));
  ASSERT_TRUE(rate) << rate.error();
  EXPECT_EQ(*rate, 16000u);
  std::size_t chunks = 0;
  std::size_t samples = 0;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (chunks < 5 && std::chrono::steady_clock::now() < give_up) {
    if (auto chunk = rx.recv_blocking(50ms)) {
      EXPECT_EQ(chunk->size() % 2, 0u);
      samples += chunk->sample_count();
      ++chunks;
    }
  }
  EXPECT_EQ(chunks, 5u) << "fewer than 5 chunks in a minute";
  EXPECT_GT(samples, 0u);
  capture.stop();
  EXPECT_EQ(level->load(), 0.0);
  // The channel closes: what was queued drains, then its end comes long before a minute's wait runs out.
  const auto draining = std::chrono::steady_clock::now();
  while (rx.recv_blocking(60s)) {
  }
  EXPECT_LT(std::chrono::steady_clock::now() - draining, 30s) << "the channel stays open after stop";
}

// A microphone and a speaker; the microphone keeps delivering buffers for a while once started.
std::expected<std::shared_ptr<platform::AudioHost>, std::string> scripted_host() {
  using platform::InputConfigRange;
  auto host = std::make_shared<platform::fake::ScriptedAudioHost>();
  platform::fake::ScriptedDevice mic;
  mic.name = "Scripted Mic";
  mic.configs = {InputConfigRange{2, 8000, 48000, SampleFormat::f32},
                 InputConfigRange{1, 8000, 48000, SampleFormat::i16}};
  mic.default_config = StreamConfig{2, 48000, SampleFormat::f32};
  mic.generated_buffers = 50;
  platform::fake::ScriptedDevice speaker;
  speaker.name = "Scripted Speaker";
  speaker.output_only = true;
  speaker.default_output_config = StreamConfig{2, 48000, SampleFormat::f32};
  host->set_default_input(host->add_device(mic));
  host->set_default_output(host->add_device(speaker));
  return host;
}

INSTANTIATE_TEST_SUITE_P(InProcess, AudioHostContract,
                         ::testing::Values(AudioHostBackend{"Scripted", scripted_host}), backend_name);

}  // namespace
}  // namespace quillo::audio
