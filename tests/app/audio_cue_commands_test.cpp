// The session recordings as the pages see them: written into AppState's list, found by
// get_session_audio, evicted after three; and the error-cue command, which never waits.
#include "app/audio_cue_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app_fixture.hpp"
#include "platform/fake/scripted_audio.hpp"
#include "support/eventually.hpp"

namespace quillo::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct SessionAudioCommandsTest : test::AppStateTest {};

TEST_F(SessionAudioCommandsTest, TheFourthRecordingEvictsTheFirst) {
  auto state = make_state();
  const std::vector<std::uint8_t> audio(3200, 0);  // 100 ms at 16 kHz
  for (const char* id : {"first", "second", "third"}) write_session_wav(*state, id, audio, 16000);
  const auto first = get_session_audio(*state, "first");
  ASSERT_TRUE(first);
  EXPECT_EQ(fs::path(*first).filename(), "quillo-audio-first.wav");
  EXPECT_TRUE(fs::exists(*first));

  write_session_wav(*state, "fourth", audio, 48000);
  EXPECT_FALSE(fs::exists(*first));
  EXPECT_EQ(get_session_audio(*state, "first"), std::nullopt);
  for (const char* id : {"second", "third", "fourth"}) EXPECT_TRUE(get_session_audio(*state, id)) << id;
  EXPECT_EQ(state->session_audio_files.list().size(), 3u);

  // Nothing written (empty audio, an unsafe id) leaves the list as it was.
  write_session_wav(*state, "empty", {}, 16000);
  write_session_wav(*state, "../fifth", audio, 16000);
  EXPECT_EQ(get_session_audio(*state, "empty"), std::nullopt);
  EXPECT_EQ(state->session_audio_files.list().front().session_id, "second");
  EXPECT_EQ(get_session_audio(*state, "never recorded"), std::nullopt);
}

TEST(PlayErrorCueCommand, ReturnsBeforeTheCueHasPlayed) {
  auto host = std::make_shared<platform::fake::ScriptedAudioHost>();
  platform::fake::ScriptedDevice speakers;
  speakers.default_output_config = platform::StreamConfig{2, 48000, platform::SampleFormat::f32};
  host->set_default_output(host->add_device(std::move(speakers)));
  platform::set_audio_host(host);

  const auto begin = std::chrono::steady_clock::now();
  play_error_cue_cmd();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 500ms);  // the cue itself lasts 1.13 s
  (void)quillo::test::eventually(
      [&] { return !host->output_streams().empty() && host->output_streams()[0].stopped(); });
  ASSERT_EQ(host->output_streams().size(), 1u);
  EXPECT_TRUE(host->output_streams()[0].stopped());
  platform::set_audio_host(nullptr);
}

}  // namespace
}  // namespace quillo::app
