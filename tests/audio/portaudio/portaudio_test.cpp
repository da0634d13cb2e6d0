// The real PortAudio backend: on a machine without sound devices, and against a PulseAudio
// server whose default source is a pipe fed with speech (scripts/test-env.d/pulseaudio.sh
// starts it and exports QUILLO_PULSE_STATUS).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/audio.hpp"
#include "log/log.hpp"
#include "platform/portaudio/portaudio_host.hpp"
#include "sanitizers/slow_unwind.hpp"
#include "support/eventually.hpp"

namespace quillo::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs in a child process, so that PortAudio and ALSA start afresh without a sound server.
// Exits 0 when every check held; otherwise prints what failed and exits 1.
[[noreturn]] void check_without_sound_devices(const fs::path& dir) {
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  setenv("PULSE_SERVER", ("unix:" + (dir / "no-server").string()).c_str(), 1);
  setenv("JACK_NO_START_SERVER", "1", 1);
  const fs::path stderr_file = dir / "stderr.txt";
  const int saved = dup(STDERR_FILENO);
  const int file = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(file, STDERR_FILENO);

  std::vector<std::string> failures;
  {
    log::set_stdout_enabled(false);
    log::Capture logs;
    auto host = platform::portaudio::make_portaudio_host();
    if (host->default_input_device()) failures.push_back("a default input device was reported");
    if (auto devices = host->input_devices(); devices && !devices->empty())
      failures.push_back("input devices were listed");
    auto [tx, rx] = runtime::channel<AudioChunk>(8);
    AudioCapture capture(std::make_shared<AudioLevel>(), host);
    auto started = capture.start(std::nullopt, std::move(tx));
    if (started) {
      failures.push_back("the capture started");
    } else if (started.error() != "No input device available") {
      failures.push_back("start error: " + started.error());
    }
    for (const auto& r : logs.records()) {
      if (r.message.find("ALSA") != std::string::npos || r.message.find("jack") != std::string::npos) {
        failures.push_back("logged: " + r.message);
      }
    }
  }
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  std::ifstream in(stderr_file);
  std::stringstream noise;
  noise << in.rdbuf();
  if (!noise.str().empty()) failures.push_back("standard error got: " + noise.str().substr(0, 400));
  for (const auto& f : failures) std::fprintf(stderr, "%s\n", f.c_str());
  std::_Exit(failures.empty() ? 0 : 1);
}

TEST(PortAudioHost, WithoutSoundDevicesThereIsNoInputAndNoNoise) {
  if (fs::exists("/dev/snd")) GTEST_SKIP() << "this machine has sound cards (/dev/snd)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path dir = fs::temp_directory_path() / ("quillo-no-sound-" + std::to_string(getpid()));
  fs::create_directories(dir);
  EXPECT_EXIT(check_without_sound_devices(dir), ::testing::ExitedWithCode(0), "");
  fs::remove_all(dir);
}

double rms_level(const AudioChunk& chunk) {
  if (chunk.empty()) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < chunk.sample_count(); ++i)
    sum += std::pow(static_cast<double>(chunk.sample(i)), 2);
  return std::sqrt(sum / static_cast<double>(chunk.sample_count())) / 32768.0;
}

TEST(PortAudioHost, CapturesSpeechFromPulseAudio) {
  const char* status = std::getenv("QUILLO_PULSE_STATUS");
  if (!status) GTEST_SKIP() << "no PulseAudio test server (scripts/test.sh starts one)";
  if (std::string(status) != "running") GTEST_SKIP() << "PulseAudio could not start: " << status;

  log::Capture logs;
  auto host = platform::portaudio::make_portaudio_host();
  auto devices = host->input_devices();
  ASSERT_TRUE(devices) << devices.error();
  std::vector<std::string> names;
  for (const auto& d : *devices) names.push_back(d.name.value_or("?"));
  EXPECT_THAT(names, ::testing::IsSupersetOf({"pulse", "default"}));
  ASSERT_TRUE(host->default_input_device());

  auto level = std::make_shared<AudioLevel>();
  auto [tx, rx] = runtime::channel<AudioChunk>(1024);
  AudioCapture capture(level, host);
  const auto rate = capture.start(std::nullopt, std::move(tx));
  ASSERT_TRUE(rate) << rate.error();
  EXPECT_EQ(*rate, 16000u);
  EXPECT_TRUE(logs.contains(log::Level::info, "Audio config: 1 ch, 16000 Hz, I16"));

  // Wait for what is checked (a second of audio and a speech-level chunk), not for a fixed time:
  // a loaded machine delivers the same audio later.
  std::size_t samples = 0;
  double loudest_chunk = 0.0;
  double loudest_level = 0.0;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while ((samples <= 16000 || loudest_chunk <= 0.01 || loudest_level <= 0.01) &&
         std::chrono::steady_clock::now() < give_up) {
    if (auto chunk = rx.recv_blocking(50ms)) {
      EXPECT_EQ(chunk->size() % 2, 0u);
      samples += chunk->sample_count();
      loudest_chunk = std::max(loudest_chunk, rms_level(*chunk));
    }
    loudest_level = std::max(loudest_level, level->load());
  }
  capture.stop();
  EXPECT_EQ(logs.count("Audio capture stopped"), 1u);
  EXPECT_EQ(level->load(), 0.0);

  EXPECT_GT(samples, 16000u) << "less than a second of audio in a minute";
  EXPECT_GT(loudest_chunk, 0.01);
  EXPECT_GT(loudest_level, 0.01);
  while (rx.recv_blocking(1s)) {
  }
}

// Destroying a running stream, whose callback is kept busy on the device's thread, stops it
// before any part of the stream ends, and no callback runs once the destructor has returned.
// (Under UBSan, a callback that meets a half-destroyed stream is reported and fails the test.)
TEST(PortAudioHost, StreamsDestroyedWhileTheirCallbacksRunStopFirst) {
  const char* status = std::getenv("QUILLO_PULSE_STATUS");
  if (!status) GTEST_SKIP() << "no PulseAudio test server (scripts/test.sh starts one)";
  if (std::string(status) != "running") GTEST_SKIP() << "PulseAudio could not start: " << status;

  auto host = platform::portaudio::make_portaudio_host();
  for (const bool input : {true, false}) {
    SCOPED_TRACE(input ? "input" : "output");
    for (int round = 0; round < 3; ++round) {
      auto calls = std::make_shared<std::atomic<int>>(0);
      const auto busy = [calls] {
        calls->fetch_add(1);
        std::this_thread::sleep_for(2ms);
      };
      std::unique_ptr<platform::InputStream> in;
      std::unique_ptr<platform::OutputStream> out;
      if (input) {
        const auto device = host->default_input_device();
        ASSERT_TRUE(device);
        auto built = host->build_input_stream(*device, {1, 16000, platform::SampleFormat::i16},
                                              {.on_data = [busy](platform::InputSamples) { busy(); }});
        ASSERT_TRUE(built) << built.error();
        in = std::move(*built);
        ASSERT_TRUE(in->start());
      } else {
        const auto device = host->default_output_device();
        ASSERT_TRUE(device);
        auto built = host->build_output_stream(*device, {1, 48000, platform::SampleFormat::f32},
                                               {.on_data = [busy](platform::OutputSamples samples) {
                                                 std::visit([](auto s) { std::ranges::fill(s, 0); }, samples);
                                                 busy();
                                               }});
        ASSERT_TRUE(built) << built.error();
        out = std::move(*built);
        ASSERT_TRUE(out->start());
      }
      (void)quillo::test::eventually([&] { return calls->load() >= 3; }, 60s);
      ASSERT_GE(calls->load(), 3) << "the stream was not called back in a minute";
      in.reset();
      out.reset();
      const int at_end = calls->load();
      // Once the destroyed stream has let go of its callbacks (only `calls` and `busy` hold the
      // count then), none can come any more.
      EXPECT_TRUE(quillo::test::eventually([&] { return calls.use_count() == 2; }))
          << "the callbacks are kept";
      EXPECT_EQ(calls->load(), at_end);
    }
  }
}

}  // namespace
}  // namespace quillo::audio
