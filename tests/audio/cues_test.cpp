// The built-in cue sounds and their playback through the scripted audio host: image sizes and
// shapes, the sample-hold resampling, channels, sample conversions, failures, the cue threads
// and the start cue's overlap guard.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <variant>

#include "audio/audio.hpp"
#include "log/log.hpp"
#include "platform/fake/scripted_audio.hpp"
#include "support/eventually.hpp"

namespace quillo::audio {
namespace {

using namespace std::chrono_literals;
using platform::SampleFormat;
using platform::StreamConfig;
using platform::fake::ScriptedAudioHost;
using platform::fake::ScriptedDevice;
using platform::fake::ScriptedStream;
using quillo::test::eventually;

// Joins each low and high byte into a signed sample: FF 7F gives 32767 and 00 80 gives -32768
// through the cast. A single byte left over at the end would be ignored.
std::vector<std::int16_t> samples_of(const CuePcm& cue) {
  std::vector<std::int16_t> out(cue.pcm->size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>((*cue.pcm)[2 * i] | ((*cue.pcm)[2 * i + 1] << 8));
  }
  return out;
}

// The inverse of samples_of. Samples become unsigned before the shift, so a negative one keeps its
// two's complement bytes: -2 is 0xFFFE and is stored as FE FF.
CuePcm cue_of(const std::vector<std::int16_t>& samples, std::uint32_t rate, float volume = 1.0f) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  for (std::int16_t s : samples) {
    bytes->push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xff));
    bytes->push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  return CuePcm{std::move(bytes), rate, volume};
}

// The first sample of each run of sound that follows at least `gap` silent samples.
std::vector<std::size_t> onsets(const std::vector<std::int16_t>& s, std::size_t gap) {
  std::vector<std::size_t> out;
  // Starting at the full gap lets sound at index 0 count as an onset. With a gap of 2, the samples
  // 5 0 5 0 0 7 give onsets 0 and 5: the single zero does not split the first run.
  std::size_t quiet = gap;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == 0) {
      ++quiet;
      continue;
    }
    if (quiet >= gap) out.push_back(i);
    quiet = 0;
  }
  return out;
}

// The largest magnitude in the half-open range from..to. The end is clamped to the vector, and an
// empty range gives 0. Working in int leaves room for the magnitude of -32768.
int peak(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
  int p = 0;
  for (std::size_t i = from; i < std::min(to, s.size()); ++i)
    p = std::max(p, std::abs(static_cast<int>(s[i])));
  return p;
}

constexpr std::size_t per_ms = 48;  // samples per millisecond at 48 kHz

TEST(CueImages, HaveTheirSizesAndShapes) {
  EXPECT_EQ(start_cue_image().size(), 22830u);
  EXPECT_EQ(error_cue_image().size(), 106520u);

  const auto start = parse_cue_wav(start_cue_image());
  ASSERT_TRUE(start) << start.error();
  const auto s = samples_of(*start);
  // 11376 samples at 48 per millisecond last 237 ms. The playback tests below reuse this length.
  ASSERT_EQ(s.size(), 11376u);
  EXPECT_EQ(*std::max_element(s.begin(), s.end()), 6008);
  // Together with the line above, this shows that no negative sample is larger in magnitude than
  // the highest positive one.
  EXPECT_EQ(peak(s, 0, s.size()), 6008);
  // Three pulses at 100, 119 and 158 ms, each weaker than the one before, silence around them.
  const auto pulses = onsets(s, 2 * per_ms);
  // An onset needs 96 silent samples, 2 ms, before it, so brief zeros inside a pulse are not
  // counted as new pulses.
  ASSERT_EQ(pulses.size(), 3u);
  EXPECT_NEAR(static_cast<double>(pulses[0]) / per_ms, 100.0, 1.0);
  EXPECT_NEAR(static_cast<double>(pulses[1]) / per_ms, 119.0, 1.0);
  EXPECT_NEAR(static_cast<double>(pulses[2]) / per_ms, 158.0, 1.0);
  const int p1 = peak(s, pulses[0], pulses[1]), p2 = peak(s, pulses[1], pulses[2]),
            p3 = peak(s, pulses[2], s.size());
  EXPECT_GT(p1, p2);
  EXPECT_GT(p2, p3);
  EXPECT_EQ(peak(s, 0, pulses[0]), 0);
  EXPECT_EQ(peak(s, 171 * per_ms, s.size()), 0);
  // The window ends 19 ms after the onset because the second pulse starts about 19 ms after the
  // first; a longer one would measure the next pulse instead of the decay.
  for (std::size_t p : pulses)
    EXPECT_LT(peak(s, p + 15 * per_ms, p + 19 * per_ms), 60) << "pulse at " << p << " decays";

  const auto error = parse_cue_wav(error_cue_image());
  ASSERT_TRUE(error) << error.error();
  const auto e = samples_of(*error);
  // 53221 samples are about 1109 ms, so the near silence checked below fills the last 800 ms or
  // so.
  ASSERT_EQ(e.size(), 53221u);
  EXPECT_EQ(*std::max_element(e.begin(), e.end()), 14171);
  EXPECT_EQ(peak(e, 0, e.size()), 14171);
  EXPECT_EQ(peak(e, 0, 9 * per_ms), 0);
  EXPECT_GT(peak(e, 10 * per_ms, 20 * per_ms), 8000) << "first note";
  EXPECT_GT(peak(e, 130 * per_ms, 140 * per_ms), 8000) << "second note";
  EXPECT_LT(peak(e, 310 * per_ms, e.size()), 200) << "near silence after 310 ms";
}

// --- playback on the scripted host ------------------------------------------------------------------

struct CuePlaybackTest : ::testing::Test {
  // Tests that loop over cases put a new host here for each one, so that a case sees only its own
  // streams.
  std::shared_ptr<ScriptedAudioHost> host = std::make_shared<ScriptedAudioHost>();
  log::Capture logs;

  // The cue threads are joined before the host is taken away, so none is still playing when the
  // fixture goes or the next test starts.
  void TearDown() override {
    wait_for_cues();
    platform::set_audio_host(nullptr);
  }

  // Adds a device to the current host and makes it the default output. A test that replaces the
  // host must do so before calling this, or the device ends up on the old one.
  std::uint64_t speaker(std::uint32_t rate, std::uint16_t channels, SampleFormat format) {
    ScriptedDevice d;
    d.name = "Speakers";
    d.output_only = true;
    d.default_output_config = StreamConfig{channels, rate, format};
    d.output_frames = rate;  // one second: more than any cue here
    d.output_buffer_frames = 441;
    d.output_plays_all_before_stop = true;  // the checks below read every frame the cue wrote
    const auto id = host->add_device(std::move(d));
    host->set_default_output(id);
    return id;
  }

  // A value-returning function cannot use ASSERT_EQ, hence EXPECT_EQ. Call it only after a cue has
  // built its stream.
  ScriptedStream only_output_stream() {
    auto streams = host->output_streams();
    EXPECT_EQ(streams.size(), 1u);
    return streams.back();
  }

  // The frames the device played, as floats (one vector per channel).
  template <class T>
  static std::vector<std::vector<T>> channels_of(const ScriptedStream& stream) {
    // T must match the device's sample format; std::get throws std::bad_variant_access for another
    // alternative.
    const auto written = std::get<std::vector<T>>(stream.written());
    const std::size_t ch = stream.config().channels;
    std::vector<std::vector<T>> out(ch);
    // Frames are interleaved: in stereo, written[5] is the third value of channel 1.
    for (std::size_t i = 0; i < written.size(); ++i) out[i % ch].push_back(written[i]);
    return out;
  }
};

TEST_F(CuePlaybackTest, HoldsEachCueSampleForTheDeviceRateOnEveryChannel) {
  // Every sample distinct and non-zero, so each output frame shows which cue sample it took.
  std::vector<std::int16_t> ramp(11376);
  // The largest value is 11376, well within 16 bits.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i + 1);
  const CuePcm cue = cue_of(ramp, 48000);

  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t frames;
  };
  // The frame count is 11376 * rate / 48000, rounded up: 10451.7 becomes 10452 at 44.1 kHz.
  // Rounding down would lose the last cue sample.
  const std::vector<Case> cases = {
      {"44.1 kHz mono", 44100, 1, 10452},
      {"96 kHz mono: each sample twice", 96000, 1, 22752},
      {"16 kHz mono: every third sample", 16000, 1, 3792},
      {"48 kHz stereo: the same value on both channels", 48000, 2, 11376},
  };
  for (const Case& c : cases) {
    host = std::make_shared<ScriptedAudioHost>();
    speaker(c.rate, c.channels, SampleFormat::f32);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(play_cue_pcm(cue, *host)) << c.name;
    const auto took = std::chrono::steady_clock::now() - begin;
    // It waits for the cue's length plus 20 ms on the calling thread.
    EXPECT_GE(took, std::chrono::duration<double>(static_cast<double>(c.frames) / c.rate) + 20ms) << c.name;

    const ScriptedStream stream = only_output_stream();
    EXPECT_TRUE(stream.stopped()) << c.name << ": the stream is released once the cue is over";
    const auto played = channels_of<float>(stream);
    ASSERT_EQ(played.size(), c.channels);
    // The device plays one second, so the frames after the cue are compared too and must be
    // silent.
    ASSERT_EQ(played[0].size(), c.rate) << c.name;
    for (std::size_t k = 0; k < played[0].size(); ++k) {
      // The integer division picks the held sample: at 96 kHz, frames 6 and 7 both take sample 3.
      // The test on k comes first and keeps the index inside the ramp.
      const float expected = k < c.frames ? static_cast<float>(ramp[k * 48000 / c.rate]) / 32768.0f : 0.0f;
      // Exact comparison is sound here, since dividing a 16-bit integer by 32768 loses nothing in
      // a float.
      ASSERT_EQ(played[0][k], expected) << c.name << ", frame " << k;
      for (std::size_t ch = 1; ch < c.channels; ++ch)
        ASSERT_EQ(played[ch][k], expected) << c.name << ", frame " << k;
    }
    if (c.rate == 44100) {
      EXPECT_EQ(played[0][10451], 11376.0f / 32768.0f) << "frame 10,451 is cue sample 11,375";
    }
  }
}

TEST_F(CuePlaybackTest, ConvertsToTheDeviceFormatAndAppliesTheVolume) {
  const std::vector<std::int16_t> samples = {-32768, -16384, 0, 16384, 32767};
  struct Case {
    SampleFormat format;
    float volume;
    std::vector<double> expected;
  };
  // Signed values are sample / 32768 * volume * 32767, rounded: 16384 gives 16383.5 and so 16384,
  // and at volume 0.4 it gives 6553.4 and so 6553. Unsigned values map -1..1 onto 0..65535: -16384
  // is -0.5, a quarter of the range, 16383.75, and so 16384.
  const std::vector<Case> cases = {
      {SampleFormat::i16, 1.0f, {-32767, -16384, 0, 16384, 32766}},
      {SampleFormat::i16, 0.4f, {-13107, -6553, 0, 6553, 13106}},
      {SampleFormat::u16, 1.0f, {0, 16384, 32768, 49151, 65534}},
      {SampleFormat::u16, 0.4f, {19661, 26214, 32768, 39321, 45874}},
      {SampleFormat::f32, 1.0f, {-1.0, -0.5, 0.0, 0.5, 32767.0 / 32768.0}},
      {SampleFormat::f32, 0.4f, {-0.4, -0.2, 0.0, 0.2, 32767.0 / 32768.0 * 0.4}},
  };
  for (const Case& c : cases) {
    host = std::make_shared<ScriptedAudioHost>();
    speaker(48000, 1, c.format);
    ASSERT_TRUE(play_cue_pcm(cue_of(samples, 48000, c.volume), *host));
    const auto written = only_output_stream().written();
    // One frame more than the cue, so that the silence after it can be checked.
    ASSERT_GE(std::visit([](const auto& v) { return v.size(); }, written), samples.size() + 1);
    // Doubles hold the values of all three formats exactly, so one comparison serves every case.
    std::vector<double> got;
    std::visit(
        [&](const auto& v) {
          for (std::size_t i = 0; i < samples.size() + 1; ++i) got.push_back(v[i]);
        },
        written);
    const std::string name =
        std::string(platform::sample_format_name(c.format)) + " at volume " + std::to_string(c.volume);
    // For the integer formats this tolerance means equality; for floats it allows for 0.4f not
    // being exactly 0.4.
    for (std::size_t i = 0; i < samples.size(); ++i)
      EXPECT_NEAR(got[i], c.expected[i], 1e-6) << name << ", sample " << i;
    // Silence is the middle of the range for unsigned samples; a zero there would be the lowest
    // level.
    const double silence = c.format == SampleFormat::u16 ? 32768.0 : 0.0;
    EXPECT_EQ(got[samples.size()], silence) << name << ": silence after the cue";
  }
}

TEST_F(CuePlaybackTest, ReportsEachFailure) {
  struct Case {
    const char* name;
    // Changes an otherwise working device so that each case has a single cause of failure. When it
    // is null, no device is added at all.
    std::function<void(ScriptedDevice&)> script;
    std::string error;
    // True only for the start failure, the one case that gets past building the stream.
    bool stream_built;
  };
  const std::vector<Case> cases = {
      {"no output device", nullptr, "No output device available", false},
      {"no default configuration",
       [](ScriptedDevice& d) { d.default_output_config = std::unexpected(std::string("device busy")); },
       "Failed to query output config: device busy", false},
      {"32-bit integer format",
       [](ScriptedDevice& d) {
         d.default_output_config = StreamConfig{2, 48000, SampleFormat::i32};
       },
       "Unsupported output sample format: I32", false},
      {"64-bit float format",
       [](ScriptedDevice& d) {
         d.default_output_config = StreamConfig{2, 48000, SampleFormat::f64};
       },
       "Unsupported output sample format: F64", false},
      {"f32 build failure", [](ScriptedDevice& d) { d.output_build_error = "no memory"; },
       "Failed to build f32 output stream: no memory", false},
      {"u16 build failure",
       [](ScriptedDevice& d) {
         d.default_output_config = StreamConfig{1, 48000, SampleFormat::u16};
         d.output_build_error = "no memory";
       },
       "Failed to build u16 output stream: no memory", false},
      {"i16 build failure",
       [](ScriptedDevice& d) {
         d.default_output_config = StreamConfig{1, 48000, SampleFormat::i16};
         d.output_build_error = "no memory";
       },
       "Failed to build i16 output stream: no memory", false},
      {"start failure", [](ScriptedDevice& d) { d.output_start_error = "device unplugged"; },
       "Failed to play cue: device unplugged", true},
  };
  const auto cue = parse_cue_wav(start_cue_image());
  ASSERT_TRUE(cue);
  for (const Case& c : cases) {
    host = std::make_shared<ScriptedAudioHost>();
    if (c.script) {
      ScriptedDevice d;
      d.name = "Speakers";
      d.default_output_config = StreamConfig{2, 48000, SampleFormat::f32};
      c.script(d);
      // The script has to run before this, because the device is moved into the host.
      host->set_default_output(host->add_device(std::move(d)));
    }
    const auto played = play_cue_pcm(*cue, *host);
    ASSERT_FALSE(played) << c.name;
    EXPECT_EQ(played.error(), c.error) << c.name;
    const auto streams = host->output_streams();
    ASSERT_EQ(streams.size(), c.stream_built ? 1u : 0u) << c.name;
    if (c.stream_built) {
      // A stream that was built but could not start must still be released, although the cue never
      // sounded.
      EXPECT_TRUE(streams[0].stopped()) << c.name << ": the stream is released";
    }
  }
}

TEST_F(CuePlaybackTest, LogsOutputErrors) {
  speaker(48000, 1, SampleFormat::f32);
  // play_cue_pcm blocks the test's own thread until the cue is over, so a second thread has to
  // wait for the stream to appear and report the error while the cue is playing.
  std::jthread reporter([this](std::stop_token stop) {
    (void)eventually([&] { return stop.stop_requested() || !host->output_streams().empty(); });
    if (!stop.stop_requested() && !host->output_streams().empty())
      host->output_streams()[0].report_error("underflow");
  });
  // An error reported during playback is only logged; the cue still counts as played.
  ASSERT_TRUE(play_cue_pcm(*parse_cue_wav(start_cue_image()), *host));
  // The stop request ends the wait if no stream ever appeared. The join makes sure that the report
  // has been made before the log is read.
  reporter.request_stop();
  reporter.join();
  EXPECT_TRUE(logs.contains(log::Level::error, "Cue output error: underflow"));
}

// --- the cue threads ---------------------------------------------------------------------------------

TEST_F(CuePlaybackTest, CueBodiesPlayTheirSoundsOrSayWhyNot) {
  // The cue bodies take no host argument and play on the installed one, which has no device yet.
  platform::set_audio_host(host);
  const auto no_device = play_error_cue();
  ASSERT_FALSE(no_device);
  EXPECT_EQ(no_device.error(), "Error cue playback failed: No output device available");

  ScriptedDevice integer;
  integer.default_output_config = StreamConfig{2, 48000, SampleFormat::i32};
  // The unsupported format is refused before a stream is built, so these two attempts add nothing
  // to the streams counted further down.
  host->set_default_output(host->add_device(std::move(integer)));
  const auto unsupported = play_start_cue();
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error(), "Start cue unavailable: Unsupported output sample format: I32");
  const auto stop_unsupported = play_stop_cue();
  ASSERT_FALSE(stop_unsupported);
  EXPECT_EQ(stop_unsupported.error(), "Stop cue unavailable: Unsupported output sample format: I32");

  // On a 48 kHz 16-bit device the stop cue is the start cue backwards, and the error cue sounds
  // at 0.4 of its level.
  speaker(48000, 1, SampleFormat::i16);
  // The order matters: the stop cue becomes streams[0] and the error cue streams[1].
  ASSERT_TRUE(play_stop_cue());
  ASSERT_TRUE(play_error_cue());
  const auto streams = host->output_streams();
  ASSERT_EQ(streams.size(), 2u);
  auto start = samples_of(*parse_cue_wav(start_cue_image()));
  std::reverse(start.begin(), start.end());
  auto stop_played = std::get<std::vector<std::int16_t>>(streams[0].written());
  // The device recorded a full second, so the silence after the cue is cut off before the
  // comparison.
  stop_played.resize(start.size());
  for (std::size_t i = 0; i < start.size(); ++i) {
    // Both sides are whole numbers, so a tolerance of 0.5 demands equality.
    ASSERT_NEAR(stop_played[i], std::round(start[i] / 32768.0 * 32767.0), 0.5) << "stop cue sample " << i;
  }
  const auto error_played = std::get<std::vector<std::int16_t>>(streams[1].written());
  // The loudest sample, 14171, comes out as 14171 * 0.4 * 32767 / 32768 = 5668.2, and so 5668.
  EXPECT_EQ(*std::max_element(error_played.begin(), error_played.end()),
            static_cast<std::int16_t>(std::round(14171.0f / 32768.0f * 0.4f * 32767.0f)));
}

TEST_F(CuePlaybackTest, StartCuesNeverOverlapButStopCuesMay) {
  speaker(48000, 1, SampleFormat::f32);
  platform::set_audio_host(host);

  spawn_start_cue();
  // The flag must already be up when spawn_start_cue returns; otherwise a second request made at
  // once could slip past the guard.
  EXPECT_TRUE(start_cue_playing());
  spawn_start_cue();  // the first one sounds for its whole length: nothing happens
  (void)eventually([&] { return !start_cue_playing(); }, 60s);
  EXPECT_FALSE(start_cue_playing());
  // One stream after two requests proves that the second was dropped, not queued to play later.
  EXPECT_EQ(host->output_streams().size(), 1u);

  spawn_start_cue();  // once it has ended, a new start cue plays
  spawn_stop_cue();
  spawn_stop_cue();
  spawn_error_cue();
  (void)eventually(
      [&] {
        const auto streams = host->output_streams();
        // The count is checked first, because all_of is also true for an empty or still incomplete
        // list. Five streams are the earlier start cue, the new one, two stop cues and the error
        // cue.
        return streams.size() == 5 &&
               std::all_of(streams.begin(), streams.end(), [](const auto& s) { return s.stopped(); });
      },
      60s);
  // The result of the wait above is discarded, so these checks on a fresh list show what was wrong
  // if it timed out.
  const auto streams = host->output_streams();
  ASSERT_EQ(streams.size(), 5u);
  for (const auto& s : streams) EXPECT_TRUE(s.stopped());
  // Polled separately, so the test does not depend on the flag falling at the same moment as the
  // stream stops.
  EXPECT_TRUE(eventually([&] { return !start_cue_playing(); }, 60s));
}

// A cue thread plays on the host installed when the cue was asked for, even when another host is
// installed before it gets there; wait_for_cues returns once every cue thread has ended.
TEST_F(CuePlaybackTest, CueThreadsPlayOnTheHostOfTheirRequestAndAreJoined) {
  speaker(48000, 1, SampleFormat::f32);
  platform::set_audio_host(host);
  spawn_start_cue();
  spawn_stop_cue();
  spawn_error_cue();
  // This host has no device. A cue thread that looked up the host late would find no output here,
  // and its stream would be missing from the first host.
  const auto other = std::make_shared<ScriptedAudioHost>();
  platform::set_audio_host(other);

  wait_for_cues();
  // Checked without polling: once wait_for_cues has returned, the start cue must no longer count
  // as playing.
  EXPECT_FALSE(start_cue_playing());
  const auto streams = host->output_streams();
  ASSERT_EQ(streams.size(), 3u);
  for (const auto& s : streams) EXPECT_TRUE(s.stopped());
  EXPECT_TRUE(other->output_streams().empty());
  // Catches a thread that tried the second host and failed, which would leave no stream behind.
  EXPECT_EQ(logs.count_containing("No output device available"), 0u);
}

}  // namespace
}  // namespace quillo::audio
