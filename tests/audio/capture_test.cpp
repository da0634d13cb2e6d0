// Capture through the scripted audio host: device lookup, configuration choice, conversion,
// down-mix, level, channels, start errors and the stop/release rules.
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/audio.hpp"
#include "log/log.hpp"
#include "platform/fake/scripted_audio.hpp"
#include "support/eventually.hpp"

namespace quillo::audio {
namespace {

using namespace std::chrono_literals;
using platform::InputConfigRange;
using platform::SampleFormat;
using platform::StreamConfig;
using platform::fake::ScriptedAudioHost;
using platform::fake::ScriptedBuffer;
using platform::fake::ScriptedDevice;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A device with one range, which covers 16 kHz, and a default of 48 kHz. A capture that reports
// 16000 has therefore used the range and not the default.
ScriptedDevice device(std::string name, std::uint16_t channels, SampleFormat format) {
  ScriptedDevice d;
  d.name = std::move(name);
  d.configs = {InputConfigRange{channels, 8000, 48000, format}};
  d.default_config = StreamConfig{channels, 48000, format};
  return d;
}

// A receiver that sees its channel close, long before its minute's wait for an item runs out.
bool closes_promptly(ChunkReceiver& rx) {
  // An empty result means either a closed channel or a wait that ran out, and only the time tells
  // them apart: under 30 s it was closed, after the full 60 s it was not. Queued items are drained
  // first, and the clock starts again for each one.
  while (true) {
    const auto begin = std::chrono::steady_clock::now();
    auto item = rx.recv_blocking(60s);
    if (!item) return std::chrono::steady_clock::now() - begin < 30s;
  }
}

// Each test gets its own host, level and log capture. The level is shared with the captures made
// here, so a test can read what the audio callback wrote.
struct CaptureTest : ::testing::Test {
  std::shared_ptr<ScriptedAudioHost> host = std::make_shared<ScriptedAudioHost>();
  std::shared_ptr<AudioLevel> level = std::make_shared<AudioLevel>();
  // Collects from the fixture's construction on, so tests that run several cases clear it before
  // each one.
  log::Capture logs;

  // Returns a capture that is not started yet; its destructor logs a warning if it is later let go
  // while running.
  AudioCapture capture() { return AudioCapture(level, host); }
  platform::fake::ScriptedStream only_stream() {
    auto streams = host->streams();
    // Call this after the test's one successful start. The host goes on listing streams that have
    // stopped, so tests that start more than one take streams().back() instead.
    EXPECT_EQ(streams.size(), 1u);
    return streams.back();
  }
};

// --- conversion and down-mix --------------------------------------------------------------------

struct ConversionCase {
  const char* name;
  std::uint16_t channels;
  SampleFormat format;
  // Must hold the sample type that `format` names, since the device delivers it as it is.
  ScriptedBuffer buffer;
  // One sample per frame, counting a short last frame as one.
  std::vector<std::int16_t> mono;
};

// Each case is checked twice: through a running capture and its channel, and by calling
// mix_input_buffer directly.
TEST_F(CaptureTest, ConvertsAndDownmixesEachBuffer) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Divisions cut toward zero. For f32, 0.5 * 32767 = 16383.5 gives 16383, and -1.0 gives -32767,
  // so -32768 is not reached. For stereo, (100 + 201) / 2 gives 150 and -3 / 2 gives -1. A lone 7
  // is still divided by 2 and gives 3. Stereo f32 converts first: (32767 + 16383) / 2 = 24575.
  // Four times -32768 sums to -131072, which needs more than 16 bits before the division brings it
  // back to -32768.
  const std::vector<ConversionCase> cases = {
      {"f32 clamps, scales by 32767 and truncates; NaN is 0",
       1,
       SampleFormat::f32,
       std::vector<float>{1.5f, 1.0f, -1.0f, 0.5f, -0.5f, nan},
       {32767, 32767, -32767, 16383, -16383, 0}},
      {"u16 is shifted by 32768",
       1,
       SampleFormat::u16,
       std::vector<std::uint16_t>{0, 32768, 65535},
       {-32768, 0, 32767}},
      {"stereo frames average toward zero",
       2,
       SampleFormat::i16,
       std::vector<std::int16_t>{100, 201, -3, 0},
       {150, -1}},
      {"a short last frame is divided by the full count",
       2,
       SampleFormat::i16,
       std::vector<std::int16_t>{10, 20, 30, 40, 7},
       {15, 35, 3}},
      {"stereo f32 converts, then mixes",
       2,
       SampleFormat::f32,
       std::vector<float>{1.0f, 0.5f, -1.0f, -1.0f},
       {24575, -32767}},
      {"four channels",
       4,
       SampleFormat::i16,
       std::vector<std::int16_t>{4, 4, 4, 5, -32768, -32768, -32768, -32768},
       {4, -32768}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host for each case, so its device list holds nothing but this case's microphone.
    auto h = std::make_shared<ScriptedAudioHost>();
    auto d = device("Mic", c.channels, c.format);
    // Narrows the range to exactly 16 kHz, which still counts as covering it.
    d.configs.front().min_sample_rate = d.configs.front().max_sample_rate = 16000;
    // Buffers set on the device are delivered once its stream starts, so the test need not push
    // them.
    d.buffers = {c.buffer};
    h->set_default_input(h->add_device(d));
    auto [tx, rx] = runtime::channel<AudioChunk>(8);
    AudioCapture cap(level, h);
    // Comparing the result with a plain number also fails if start returned an error.
    ASSERT_EQ(cap.start(std::nullopt, std::move(tx)), 16000u);
    auto chunk = rx.recv_blocking(60s);
    ASSERT_TRUE(chunk);
    EXPECT_THAT(chunk->samples(), ElementsAreArray(c.mono));
    // size() counts bytes, two for each 16-bit sample.
    EXPECT_EQ(chunk->size(), 2 * c.mono.size());
    cap.stop();
    // The callback's own step, called directly, gives the same samples.
    const auto samples = std::visit(
        [](const auto& v) -> platform::InputSamples { return std::span(v.data(), v.size()); }, c.buffer);
    // Takes the channel count because it sees interleaved samples only.
    EXPECT_THAT(mix_input_buffer(samples, c.channels).chunk.samples(), ElementsAreArray(c.mono));
  }
}

TEST_F(CaptureTest, ChunkBytesAreLittleEndian) {
  auto d = device("Mic", 1, SampleFormat::i16);
  // 0x0102 goes out as 02 01, and -2, which is 0xFFFE, as FE FF.
  d.buffers = {std::vector<std::int16_t>{0x0102, -2}};
  host->set_default_input(host->add_device(d));
  auto [tx, rx] = runtime::channel<AudioChunk>(8);
  auto cap = capture();
  ASSERT_TRUE(cap.start(std::nullopt, std::move(tx)));
  auto chunk = rx.recv_blocking(60s);
  ASSERT_TRUE(chunk);
  EXPECT_THAT(std::vector<std::uint8_t>(chunk->begin(), chunk->end()), ElementsAre(0x02, 0x01, 0xFE, 0xFF));
  cap.stop();
}

TEST(DownmixToMono, AveragesFramesAndKeepsAShortLastOne) {
  // Five samples make two stereo frames and a lone 9, which is divided by the full 2 and gives 4.
  // With one channel the same samples pass through unchanged.
  const std::int16_t stereo[] = {100, 201, -3, 0, 9};
  EXPECT_THAT(downmix_to_mono(stereo, 2), ElementsAre(150, -1, 4));
  EXPECT_THAT(downmix_to_mono(stereo, 1), ElementsAreArray(stereo));
  EXPECT_TRUE(downmix_to_mono({}, 2).empty());
}

TEST(ComputeInputLevel, IsRmsOverFullScale) {
  AudioLevel level;
  // Full scale is 32768, so only the most negative sample reaches exactly 1.0; a buffer of 32767
  // would stay just below it.
  const std::vector<std::int16_t> full(480, -32768);
  compute_input_level(level, full, 1);
  EXPECT_DOUBLE_EQ(level.load(), 1.0);

  // 4800 samples at 48 kHz last 0.1 s, which is 44 whole periods of 440 Hz. The RMS is therefore
  // that of a full sine, 1/√2 or about 0.7071, with no error from a cut period.
  std::vector<std::int16_t> sine(4800);
  for (std::size_t i = 0; i < sine.size(); ++i) {
    sine[i] = static_cast<std::int16_t>(32767 * std::sin(2 * std::numbers::pi * 440 * i / 48000.0));
  }
  compute_input_level(level, sine, 1);
  EXPECT_NEAR(level.load(), 0.7071, 0.001);

  // An empty buffer has no level at all, which differs from a level of 0: the previous reading
  // stays.
  EXPECT_FALSE(mix_input_buffer(std::span<const float>(), 2).level);
  compute_input_level(level, {}, 1);  // no samples: unchanged
  EXPECT_NEAR(level.load(), 0.7071, 0.001);
  // Real zeros, unlike no samples, do bring the level down to 0.
  const std::vector<std::int16_t> silence(960, 0);
  compute_input_level(level, silence, 2);
  EXPECT_EQ(level.load(), 0.0);
}

TEST_F(CaptureTest, LevelFollowsBuffersAndIsZeroAfterStop) {
  host->set_default_input(host->add_device(device("Mic", 1, SampleFormat::i16)));
  auto [tx, rx] = runtime::channel<AudioChunk>(16);
  auto cap = capture();
  ASSERT_TRUE(cap.start(std::nullopt, std::move(tx)));
  auto stream = only_stream();

  stream.push(std::vector<std::int16_t>(160, -32768));
  // The callback runs on its own schedule, so the level may only be read once the pushed buffer
  // has been delivered.
  ASSERT_TRUE(stream.wait_delivered());
  EXPECT_EQ(level->load(), 1.0);

  stream.push(std::vector<std::int16_t>{});  // an empty buffer: an empty chunk, level kept
  ASSERT_TRUE(stream.wait_delivered());
  EXPECT_EQ(level->load(), 1.0);
  // The first receive takes the chunk of 160 loud samples, so that the next one is the chunk of
  // the empty buffer.
  ASSERT_TRUE(rx.recv_blocking(1s));
  auto empty = rx.recv_blocking(1s);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  stream.push(std::vector<std::int16_t>(160, 0));
  ASSERT_TRUE(stream.wait_delivered());
  EXPECT_EQ(level->load(), 0.0);

  // 16384 / 32768 is exactly 0.5, so the check needs no tolerance.
  stream.push(std::vector<std::int16_t>(160, 16384));
  ASSERT_TRUE(stream.wait_delivered());
  EXPECT_EQ(level->load(), 0.5);
  // The last buffer left the level at 0.5, so the zero below comes from the stop itself.
  cap.stop();
  EXPECT_EQ(level->load(), 0.0);
}

// --- channels -------------------------------------------------------------------------------------

TEST_F(CaptureTest, DropsWhatTheMainChannelRefusesAndStillFeedsTheSecond) {
  // A full channel and a lost receiver both make the main send fail, and the capture has to treat
  // them alike: count the drop and carry on.
  struct Case {
    const char* name;
    bool receiver_gone;
  };
  for (const Case c : {Case{"main channel full", false}, Case{"main receiver gone", true}}) {
    SCOPED_TRACE(c.name);
    logs.clear();
    auto h = std::make_shared<ScriptedAudioHost>();
    h->set_default_input(h->add_device(device("Mic", 1, SampleFormat::i16)));
    // One slot for the main channel, while the second has room for all 250 chunks.
    auto [tx, rx] = runtime::channel<AudioChunk>(1);
    auto [tx2, rx2] = runtime::channel<AudioChunk>(1024);
    // Held in an optional so that one case can destroy the receiver before the start while the
    // other keeps it alive, and the channel full, to the end.
    std::optional<ChunkReceiver> main_rx(std::move(rx));
    if (c.receiver_gone) {
      main_rx.reset();
    } else {
      ASSERT_TRUE(tx.try_send(AudioChunk{}));  // fills the only slot
    }
    AudioCapture cap(level, h);
    ASSERT_TRUE(cap.start(std::nullopt, std::move(tx), std::move(tx2)));
    auto stream = h->streams().back();
    // Each buffer carries its own number, so the second channel shows any loss or change of order.
    for (int i = 0; i < 250; ++i) stream.push(std::vector<std::int16_t>{static_cast<std::int16_t>(i)});
    ASSERT_TRUE(stream.wait_delivered());
    // The stop closes the second channel, which is what ends the receive loop below.
    cap.stop();

    // The first drop is logged and then each hundredth after it: drops 1, 101 and 201 of 250.
    EXPECT_EQ(logs.count_containing("Audio frame dropped"), 3u);
    for (const char* line : {"Audio frame dropped (total: 1)", "Audio frame dropped (total: 101)",
                             "Audio frame dropped (total: 201)"}) {
      EXPECT_TRUE(logs.contains(log::Level::warn, line)) << line;
    }
    int received = 0;
    while (auto chunk = rx2.recv_blocking(1s)) {
      // `received` is the number expected next, so a missing, doubled or swapped chunk fails here.
      EXPECT_THAT(chunk->samples(), ElementsAre(received));
      ++received;
    }
    EXPECT_EQ(received, 250);
  }
}

TEST_F(CaptureTest, ChannelsCloseOnceTheCaptureStops) {
  host->set_default_input(host->add_device(device("Mic", 1, SampleFormat::i16)));
  auto [tx, rx] = runtime::channel<AudioChunk>(1024);
  auto [tx2, rx2] = runtime::channel<AudioChunk>(1024);
  auto cap = capture();
  ASSERT_TRUE(cap.start(std::nullopt, std::move(tx), std::move(tx2)));
  auto stream = only_stream();
  // Each channel has 1024 slots, so these 500 buffers fit even though nobody reads yet.
  for (int i = 0; i < 500; ++i) stream.push(std::vector<std::int16_t>(160, 1));
  cap.stop();  // while buffers are still being delivered
  EXPECT_TRUE(stream.stopped());
  // A push after the stop must not reach the callback. The count is read right after it and
  // compared again once both channels have closed, which leaves time for a late delivery to show.
  stream.push(std::vector<std::int16_t>(160, 1));
  const std::size_t delivered = stream.delivered();
  // A channel closes only when its last sender is gone, so this also shows that the stopped
  // capture lets go of both senders.
  EXPECT_TRUE(closes_promptly(rx));
  EXPECT_TRUE(closes_promptly(rx2));
  EXPECT_EQ(stream.delivered(), delivered);
}

// A halt ends the delivery at once and leaves the device to stop() later; stop_capture_later
// does that stop on the run time's blocking pool.
TEST_F(CaptureTest, AHaltDeliversNothingMoreAndTheStreamStopsLater) {
  host->set_default_input(host->add_device(device("Mic", 1, SampleFormat::i16)));
  runtime::Runtime rt;
  // Both ways must look the same to the receivers; they differ in who stops the device and when.
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "stop_capture_later" : "halt, then stop");
    logs.clear();
    auto [tx, rx] = runtime::channel<AudioChunk>(1024);
    auto [tx2, rx2] = runtime::channel<AudioChunk>(1024);
    auto cap = capture();
    ASSERT_TRUE(cap.start(std::nullopt, std::move(tx), std::move(tx2)));
    auto stream = host->streams().back();
    stream.push(std::vector<std::int16_t>(160, 1000));
    ASSERT_TRUE(stream.wait_delivered());
    if (later) {
      // The capture is moved in, so from here on the pool's task owns it and has to stop it before
      // releasing it, or the forced-stop warning would appear.
      stop_capture_later(rt, std::move(cap));
    } else {
      cap.halt();
      // A halted capture still counts as running because it still holds its stream.
      EXPECT_TRUE(cap.is_running());
      EXPECT_FALSE(stream.stopped()) << "the device is left to stop()";
    }
    stream.push(std::vector<std::int16_t>(160, 2000));  // given after the halt
    // In the plain halt case the device goes on delivering, and the buffer must vanish in the
    // callback without being counted as a drop.
    ASSERT_TRUE(stream.wait_delivered());
    // Both receivers are drained before the stop() below, so in the plain halt case it is the halt
    // alone that closes the channels. A wait that ran out would end the loop too, hence the check
    // on what was received.
    for (ChunkReceiver* receiver : {&rx, &rx2}) {
      std::vector<std::int16_t> first_samples;
      while (auto chunk = receiver->recv_blocking(5s)) first_samples.push_back(chunk->sample(0));
      EXPECT_THAT(first_samples, ElementsAre(1000)) << "closed after what came before the halt";
    }
    if (!later) cap.stop();
    // With stop_capture_later the stop happens on another thread, so the test polls for it.
    EXPECT_TRUE(quillo::test::eventually([&] { return stream.stopped(); }));
    EXPECT_TRUE(quillo::test::eventually([&] { return logs.count("Audio capture stopped") == 1; }));
    EXPECT_EQ(logs.count_containing("dropped"), 0u) << "neither a drop nor a forced stop";
  }
}

// --- device and configuration ---------------------------------------------------------------------

TEST_F(CaptureTest, FindsTheRequestedDeviceByExactName) {
  // A device whose name cannot be read, placed first in the list, so the search has to pass over
  // it and not give up there.
  ScriptedDevice unreadable = device("", 1, SampleFormat::i16);
  unreadable.name.reset();
  host->add_device(unreadable);
  const auto builtin = host->add_device(device("Built-in Mic", 1, SampleFormat::i16));
  // Two devices share this name and differ in id and format; the one listed first must win.
  const auto usb_first = host->add_device(device("USB Mic", 1, SampleFormat::i16));
  host->add_device(device("USB Mic", 2, SampleFormat::f32));
  host->set_default_input(builtin);

  struct Case {
    const char* name;
    // Empty when no device is asked for, which goes straight to the default without a warning.
    std::optional<std::string> requested;
    std::uint64_t device;
    bool warns;
  };
  const Case cases[] = {
      {"the first of two equal names", "USB Mic", usb_first, false},
      {"no name: the default", std::nullopt, builtin, false},
      {"another letter case does not match", "usb mic", builtin, true},
      {"an unknown name falls back to the default", "Gone Mic", builtin, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    auto [tx, rx] = runtime::channel<AudioChunk>(8);
    auto cap = capture();
    ASSERT_TRUE(cap.start(c.requested, std::move(tx)));
    // Earlier cases leave their streams in the host's list, so the newest one is the one to look
    // at.
    EXPECT_EQ(host->streams().back().device_id(), c.device);
    const std::string warning =
        fmt::format("Requested device '{}' not found, falling back to default", c.requested.value_or(""));
    // Checked both ways: the warning must be there for a fallback and missing for an exact match
    // or no request.
    EXPECT_EQ(logs.contains(log::Level::warn, warning), c.warns);
    cap.stop();
  }
}

TEST_F(CaptureTest, LogsTheDeviceAndConfiguration) {
  ScriptedDevice d = device("Stereo Mic", 2, SampleFormat::f32);
  host->set_default_input(host->add_device(d));
  auto [tx, rx] = runtime::channel<AudioChunk>(8);
  auto cap = capture();
  // The device's default is 48 kHz, but its range covers 16 kHz and that is what start picks and
  // returns.
  ASSERT_EQ(cap.start(std::nullopt, std::move(tx)), 16000u);
  EXPECT_TRUE(logs.contains(log::Level::info, "Using input device: Stereo Mic"));
  EXPECT_TRUE(logs.contains(log::Level::info, "Audio config: 2 ch, 16000 Hz, F32"));
  const auto records = logs.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().target, "quillovoice_lib::audio");
  // The stream is opened with the device's own two channels; the mix to mono happens later, in the
  // callback.
  EXPECT_EQ(only_stream().config().channels, 2);
  cap.stop();
}

TEST_F(CaptureTest, ChoosesTheConfigurationInOrder) {
  using R = InputConfigRange;
  struct Case {
    const char* name;
    std::vector<R> ranges;
    // What the device gives as its default configuration, or the error it gives instead.
    std::expected<StreamConfig, std::string> fallback;
    std::expected<CaptureConfig, std::string> expected;
    // Null when the choice must be made without a warning.
    const char* warning;
  };
  const StreamConfig def{2, 44100, SampleFormat::f32};
  // The order is mono i16 at 16 kHz, mono of another format, a range with more channels that
  // covers 16 kHz, and last the device's default. In the second case mono u16 beats a stereo i16
  // range listed before it, so the channel count outweighs the format. A range from 44100 to 48000
  // misses 16000 and is passed over. The four-channel case picks I32, a format start() refuses
  // when it opens the stream: the choice does not look at that.
  const Case cases[] = {
      {"mono i16 at 16 kHz is taken first",
       {R{2, 8000, 48000, SampleFormat::f32}, R{1, 8000, 48000, SampleFormat::f32},
        R{1, 16000, 16000, SampleFormat::i16}},
       def,
       CaptureConfig{1, 16000, SampleFormat::i16},
       nullptr},
      {"then any mono format",
       {R{2, 8000, 48000, SampleFormat::i16}, R{1, 8000, 48000, SampleFormat::u16}},
       def,
       CaptureConfig{1, 16000, SampleFormat::u16},
       nullptr},
      {"stereo f32 only keeps its channel count",
       {R{2, 8000, 96000, SampleFormat::f32}},
       def,
       CaptureConfig{2, 16000, SampleFormat::f32},
       nullptr},
      {"a mono range that misses 16 kHz does not count",
       {R{1, 44100, 48000, SampleFormat::i16}, R{4, 16000, 16000, SampleFormat::i32}},
       def,
       CaptureConfig{4, 16000, SampleFormat::i32},
       nullptr},
      {"no range covers 16 kHz: the default, with a warning",
       {R{1, 44100, 48000, SampleFormat::i16}},
       def,
       CaptureConfig{2, 44100, SampleFormat::f32},
       "Using device default config: 2 ch, 44100 Hz, F32"},
      {"nor a default",
       {R{1, 44100, 48000, SampleFormat::i16}},
       std::unexpected(std::string("none here")),
       std::unexpected(std::string("No supported audio config: none here")),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    ScriptedDevice d;
    d.name = "Mic";
    d.configs = c.ranges;
    d.default_config = c.fallback;
    // The devices pile up in one host, but the choice is given the device by id, so earlier cases
    // do not matter.
    const auto id = host->add_device(d);
    const auto got = choose_input_config(*host, platform::AudioDevice{id, d.name});
    // Has to be an ASSERT: the branches below read the value or the error from both sides, which
    // is valid only if the two agree.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->channels, c.expected->channels);
      EXPECT_EQ(got->sample_rate, c.expected->sample_rate);
      EXPECT_EQ(got->sample_format, c.expected->sample_format);
    } else {
      EXPECT_EQ(got.error(), c.expected.error());
    }
    EXPECT_EQ(logs.count_containing("Using device default config"), c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_TRUE(logs.contains(log::Level::warn, c.warning));
    }
  }
}

TEST_F(CaptureTest, StartFailuresGiveTheirTextAndCloseTheChannels) {
  struct Case {
    const char* name;
    // Sets up the host for one failure before the capture starts.
    std::function<void(ScriptedAudioHost&)> script;
    std::optional<std::string> requested;
    std::string error;
  };
  // The returned function keeps its own copy of the device, so it may run later on the host made
  // for its case.
  const auto with_default = [](ScriptedDevice d) {
    return [d](ScriptedAudioHost& h) { h.set_default_input(h.add_device(d)); };
  };
  ScriptedDevice i32_default;
  i32_default.name = "Odd Mic";
  // The only range misses 16 kHz, which sends the choice to the default, and that has a format the
  // capture refuses.
  i32_default.configs = {InputConfigRange{1, 44100, 44100, SampleFormat::i16}};
  i32_default.default_config = StreamConfig{1, 44100, SampleFormat::i32};
  // One failure for each format the capture can open, since the error text names the format.
  auto build_fails = [](SampleFormat f) {
    ScriptedDevice d = device("Mic", 1, f);
    d.build_error = "no such stream";
    return d;
  };
  ScriptedDevice start_fails = device("Mic", 1, SampleFormat::i16);
  // Here the stream is built and only its start fails, so there is a stream left behind to clean
  // up.
  start_fails.start_error = "device busy";
  ScriptedDevice configs_fail = device("Mic", 1, SampleFormat::i16);
  configs_fail.configs_error = "unplugged";

  const std::vector<Case> cases = {
      {"no device at all", [](ScriptedAudioHost&) {}, std::nullopt, "No input device available"},
      {"a name, no match and no default",
       [](ScriptedAudioHost& h) { h.add_device(device("Other", 1, SampleFormat::i16)); }, "Mic",
       "No input device available"},
      {"unreadable device list", [](ScriptedAudioHost& h) { h.fail_device_list("list broke"); }, "Mic",
       "Failed to enumerate devices: list broke"},
      {"configurations unreadable", with_default(configs_fail), std::nullopt,
       "Failed to query audio configs: unplugged"},
      {"a default format the capture cannot take", with_default(i32_default), std::nullopt,
       "Unsupported sample format: I32"},
      {"f32 stream not built", with_default(build_fails(SampleFormat::f32)), std::nullopt,
       "Failed to build f32 stream: no such stream"},
      {"u16 stream not built", with_default(build_fails(SampleFormat::u16)), std::nullopt,
       "Failed to build u16 stream: no such stream"},
      {"i16 stream not built", with_default(build_fails(SampleFormat::i16)), std::nullopt,
       "Failed to build i16 stream: no such stream"},
      {"stream does not start", with_default(start_fails), std::nullopt,
       "Failed to start audio stream: device busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = std::make_shared<ScriptedAudioHost>();
    c.script(*h);
    auto [tx, rx] = runtime::channel<AudioChunk>(8);
    auto [tx2, rx2] = runtime::channel<AudioChunk>(8);
    logs.clear();
    {
      // The capture lives in an inner block so that its destructor has run, and had its chance to
      // log, before the check after the block.
      AudioCapture cap(level, h);
      const auto started = cap.start(c.requested, std::move(tx), std::move(tx2));
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), c.error);
      EXPECT_FALSE(cap.is_running());
      // A failed start must let go of both senders, or whoever reads the channels would wait on a
      // capture that never runs.
      EXPECT_TRUE(closes_promptly(rx));
      EXPECT_TRUE(closes_promptly(rx2));
      // Does nothing where the failure came before a stream was built; it matters for the stream
      // that was built but did not start.
      for (const auto& s : h->streams()) EXPECT_TRUE(s.stopped());
    }
    // A capture whose start failed has nothing to stop, so releasing it must not warn.
    EXPECT_EQ(logs.count_containing("dropped without explicit stop"), 0u);
  }
}

// --- errors while running, stop and release --------------------------------------------------------

TEST_F(CaptureTest, StreamErrorsAreLoggedAndCaptureGoesOn) {
  host->set_default_input(host->add_device(device("Mic", 1, SampleFormat::i16)));
  auto [tx, rx] = runtime::channel<AudioChunk>(8);
  auto cap = capture();
  ASSERT_TRUE(cap.start(std::nullopt, std::move(tx)));
  auto stream = only_stream();
  // The error comes before the buffer, so the chunk received below shows that the capture outlived
  // it.
  stream.report_error("buffer overrun");
  stream.push(std::vector<std::int16_t>{5});
  ASSERT_TRUE(stream.wait_delivered());
  EXPECT_TRUE(logs.contains(log::Level::error, "Audio capture error: buffer overrun"));
  auto chunk = rx.recv_blocking(1s);
  ASSERT_TRUE(chunk);
  EXPECT_THAT(chunk->samples(), ElementsAre(5));
  cap.stop();
}

TEST_F(CaptureTest, StopAndReleaseLogAsTheyShould) {
  host->set_default_input(host->add_device(device("Mic", 1, SampleFormat::i16)));
  // Keeps only messages containing "stop", which both texts below do, so the device and
  // configuration lines written at each start do not disturb the exact lists.
  const auto lines = [&] {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
      if (r.message.find("stop") != std::string::npos) out.push_back(r.message);
    }
    return out;
  };
  const std::string stopped = "Audio capture stopped";
  const std::string forced = "AudioCapture dropped without explicit stop() — force-stopping";

  {  // stop twice: one line
    auto [tx, rx] = runtime::channel<AudioChunk>(8);
    auto cap = capture();
    ASSERT_TRUE(cap.start(std::nullopt, std::move(tx)));
    cap.stop();
    // The second call finds no stream and must neither log nor fail.
    cap.stop();
  }
  EXPECT_THAT(lines(), ElementsAre(stopped));

  logs.clear();
  {  // released while running: the warning, then the stop
    auto [tx, rx] = runtime::channel<AudioChunk>(8);
    auto cap = capture();
    ASSERT_TRUE(cap.start(std::nullopt, std::move(tx)));
  }
  EXPECT_THAT(lines(), ElementsAre(forced, stopped));
  const auto records = logs.records();
  // The unfiltered log ends with the same two records, the warning and then the stop, so the
  // warning is the last but one.
  EXPECT_EQ(records[records.size() - 2].level, log::Level::warn);
  EXPECT_TRUE(host->streams().back().stopped());

  logs.clear();
  {  // never started, and stopped without a stream: silent
    auto cap = capture();
    cap.stop();
  }
  EXPECT_TRUE(lines().empty());
}

TEST_F(CaptureTest, MovingACaptureMovesItsStream) {
  host->set_default_input(host->add_device(device("Mic", 1, SampleFormat::i16)));
  auto [tx, rx] = runtime::channel<AudioChunk>(8);
  // Outlives the inner block, so the moved-from capture is destroyed while the stream is still in
  // use.
  std::optional<AudioCapture> outer;
  {
    auto cap = capture();
    ASSERT_TRUE(cap.start(std::nullopt, std::move(tx)));
    outer.emplace(std::move(cap));
  }
  // Had the move left the stream with the old object as well, its destructor would have
  // force-stopped it at the end of the block.
  EXPECT_EQ(logs.count_containing("force-stopping"), 0u);
  EXPECT_FALSE(host->streams().back().stopped());
  // The new owner really controls the stream: it was running until this call.
  outer->stop();
  EXPECT_TRUE(host->streams().back().stopped());
}

TEST_F(CaptureTest, ReleasingAPrewarmedRecordForceStopsItsCapture) {
  host->set_default_input(host->add_device(device("Mic", 1, SampleFormat::i16)));
  auto [tx, rx] = runtime::channel<AudioChunk>(1024);
  auto [tx2, rx2] = runtime::channel<AudioChunk>(1024);
  auto cap = capture();
  // The senders are passed as copies, unlike in the other tests, so the test keeps its own and can
  // see through them when the receivers go.
  const auto rate = cap.start(std::nullopt, tx, tx2);
  ASSERT_TRUE(rate);
  // The record takes over both receivers and the running capture, so releasing it is the only
  // thing that can end them. The second channel's receiver comes before the main one.
  PrewarmedAudio prewarmed{
      std::chrono::steady_clock::now(), *rate, std::nullopt, std::move(rx2), std::move(rx), std::move(cap)};
  release_prewarmed_audio(std::move(prewarmed));
  // Releasing the record does not call stop() first, so the warning is expected here, and exactly
  // once although the capture was moved on the way.
  EXPECT_EQ(logs.count(std::string("AudioCapture dropped without explicit stop() — force-stopping")), 1u);
  EXPECT_TRUE(host->streams().back().stopped());
  EXPECT_TRUE(tx.is_closed());  // the receivers are gone
  EXPECT_TRUE(tx2.is_closed());
}

}  // namespace
}  // namespace quillo::audio
