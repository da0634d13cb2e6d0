#pragma once
// One background session against the loopback web-service and speech doubles, on the virtual
// clock: the shared state built as start-up builds it, a shell with the "main" and "quillo-bar"
// windows, a test folder with its own key store (for a stored refresh token), a scripted speaker
// that counts the cues, and a session record whose stop signal, audio and ring buffer the test holds.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/startup.hpp"
#include "audio/audio.hpp"
#include "dictation/bg_session.hpp"
#include "log/log.hpp"
#include "platform/fake/fake_key_store.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/fake/scripted_audio.hpp"
#include "platform/key_store.hpp"
#include "platform/temp_folder.hpp"
#include "shell_fixture.hpp"
#include "support/desk_audio.hpp"
#include "support/eventually.hpp"
#include "support/speech_double.hpp"
#include "support/startup_state.hpp"
#include "support/web_double.hpp"
#include "tray/tray.hpp"

namespace quillo::dictation::test {

using namespace std::chrono_literals;
using quillo::test::Answer;
using quillo::test::RecordedRequest;
using quillo::test::SpeechDouble;
using quillo::test::SpeechScript;
using quillo::test::WebDouble;

// The ends of a session record that the start would keep hold of.
struct SessionEnds {
  std::optional<runtime::StopSignalSender> stop;
  std::optional<runtime::Sender<audio::AudioChunk>> audio;
  std::optional<runtime::WatchReceiver<bool>> ring_request;
  std::optional<runtime::OneshotSender<RingSnapshot>> ring_reply;
};

// Always the first of the ready branches: the work before the stop.
inline runtime::RandomSource first_ready() {
  return [](std::size_t) { return std::size_t{0}; };
}

class SessionTest : public quillo::test::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    platform::set_key_stores_for_testing(std::make_shared<const platform::KeyStores>(
        std::vector<std::shared_ptr<platform::KeyStore>>{std::make_shared<platform::fake::FakeKeyStore>()}));
    quillo::test::add_desk_audio(*host_);
    platform::set_audio_host(host_);

    auto built = quillo::test::startup_state(web_.base_url());
    state_ = std::move(built.state);
    queue_.emplace(std::move(built.insertions));
    state_->account.replace_jwt("jwt-1", app::SpeechTokenCache::keep);
    // The shell does not own the run time: tasks left waiting hold the shell, which would keep it.
    auto shell = quillo::test::fake_shell_over(
        state_, std::shared_ptr<runtime::Runtime>(rt_.get(), [](runtime::Runtime*) {}),
        {"main", "quillo-bar"});
    ASSERT_TRUE(shell.has_value()) << shell.error();
    shell_ = *shell;
    platform::TrayConfig tray_config;
    tray_config.id = std::string(tray::tray_id);
    ASSERT_TRUE(shell_->build_tray(std::move(tray_config)));
  }
  // Ends the run time first, and with it every task the session left waiting.
  void TearDown() override {
    rt_.reset();
    audio::wait_for_cues();
    platform::set_audio_host(nullptr);
    platform::set_key_stores_for_testing(nullptr);
    TempFolderTest::TearDown();
  }

  // A token answer whose URL leads to the speech double; the token names the answer.
  std::string token_body(std::string_view token, std::string_view vocabulary = "[]") const {
    return fmt::format(
        R"({{"token":"{0}","ws_url":"{1}/v3/ws?sample_rate=16000&token={0}","expires_in":60,"provider":"assemblyai","vocabulary":{2}}})",
        token, speech_.url(), vocabulary);
  }
  void serve_token(std::string_view token = "tok-1-sentinel") {
    web_.script("POST", "/stt/token", Answer::json(200, token_body(token)));
  }

  // A session record as the start makes it, with `audio_bytes` of silence already captured.
  DictationSession make_session(SessionEnds& ends, std::uint32_t sample_rate = 16000,
                                std::size_t audio_bytes = 12800) {
    auto [stop, stop_rx] = runtime::stop_signal();
    auto [audio, audio_rx] = runtime::channel<audio::AudioChunk>(1024);
    const std::vector<std::uint8_t> silence(1600, 0);
    for (std::size_t sent = 0; sent < audio_bytes; sent += silence.size()) {
      EXPECT_TRUE(audio.try_send(audio::AudioChunk(silence)).has_value());
    }
    auto [ring_request, ring_request_rx] = runtime::watch<bool>(false);
    auto [ring_reply, ring_slot] = runtime::oneshot<RingSnapshot>();
    ends.stop.emplace(std::move(stop));
    ends.audio.emplace(std::move(audio));
    ends.ring_request.emplace(std::move(ring_request_rx));
    ends.ring_reply.emplace(std::move(ring_reply));
    DictationSession session{
        .app = shell_,
        .session_id = "1765870000123456789",
        .api_url = state_->api_url,
        .access_token = state_->account.jwt().value_or(""),
        .language = "en",
        .sample_rate = sample_rate,
        .capture_started_at = runtime::TimePoint{},
        .stop_receiver = std::move(stop_rx),
        .audio_receiver = std::move(audio_rx),
        .ring_snapshot_request = std::move(ring_request),
        .ring_snapshot_slot = std::move(ring_slot),
        .level_sum = std::make_shared<std::atomic<double>>(0.0),
        .level_ticks = std::make_shared<std::atomic<std::uint64_t>>(0),
        .level_peak = std::make_shared<std::atomic<double>>(0.0),
    };
    return session;
  }

  runtime::TaskHandle<void> start(DictationSession session, std::string window_title = {},
                                  runtime::RandomSource random = runtime::random_source()) {
    return rt_->spawn(bg_session(shell_, std::move(session), std::move(window_title), std::move(random)));
  }
  // Waits (real time) for the session to end.
  static void finish(const runtime::TaskHandle<void>& handle) {
    ASSERT_TRUE(quillo::test::eventually([&] { return handle.is_finished(); }, 30s));
  }
  // The session's stop is raised once the speech double sees its first audio frame.
  void stop_at_first_frame(SessionEnds& ends, SpeechScript script = {}) {
    speech_.set_content_chooser([&ends, script](std::size_t, const std::vector<std::uint8_t>&) {
      ends.stop->raise();
      return script;
    });
  }

  // Events from here on only.
  void forget_events() { events_seen_ = shell_->events().size(); }
  std::vector<platform::fake::EmittedEvent> events_named(std::string_view name) const {
    std::vector<platform::fake::EmittedEvent> out;
    const auto events = shell_->events();
    for (std::size_t i = events_seen_; i < events.size(); ++i) {
      if (events[i].event == name) out.push_back(events[i]);
    }
    return out;
  }
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : events_named(name)) out.push_back(e.payload);
    return out;
  }
  // Cues played so far; the cue threads run on their own, so wait generously for `expected`, then
  // for every cue thread started so far to end, so that an extra cue is counted too.
  std::size_t cues_played(std::size_t expected) const {
    (void)quillo::test::eventually([&] { return host_->output_streams().size() >= expected; });
    audio::wait_for_cues();
    return host_->output_streams().size();
  }

  std::shared_ptr<platform::fake::ScriptedAudioHost> host_ =
      std::make_shared<platform::fake::ScriptedAudioHost>();
  WebDouble web_;
  SpeechDouble speech_;
  std::shared_ptr<runtime::Runtime> rt_ =
      std::make_shared<runtime::Runtime>(runtime::Runtime::Options{.virtual_time = true});
  std::shared_ptr<app::AppState> state_;
  std::shared_ptr<platform::fake::FakeShell> shell_;
  std::optional<runtime::Receiver<InjectionRequest>> queue_;
  std::size_t events_seen_ = 0;
};

}  // namespace quillo::dictation::test
