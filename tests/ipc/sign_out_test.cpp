/*
 * Checks what clear_auth_state resets, what it leaves alone and how it ends work that is still
 * going on. The first test fills the shared state with signed-in data, adds files and a crash
 * reporter, signs out and then compares item by item. The second builds a state of its own against
 * a web double, holds three live captures and a token request without an answer, signs out in that
 * gap and only then lets the answer come. Both pass a run time to clear_auth_state, which has to
 * outlive the work left on it.
 */
#include "ipc/sign_out.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "account/tokens.hpp"
#include "app/crash_report.hpp"
#include "app/startup.hpp"
#include "app/stt_prefetch.hpp"
#include "ipc_fixture.hpp"
#include "log/log.hpp"
#include "net/api.hpp"
#include "platform/fake/scripted_audio.hpp"
#include "runtime/stop_signal.hpp"
#include "support/captures_fixture.hpp"
#include "support/dictation_fixture.hpp"
#include "support/eventually.hpp"
#include "support/pulse_fixture.hpp"
#include "support/web_double.hpp"

namespace quillo::ipc {
namespace {

class SignOutTest : public IpcTest {
 protected:
  void TearDown() override {
    // The crash reporter is set for the whole program and not for one state, so it is taken out
    // here; otherwise later tests in the same process would still find it.
    app::set_program_crash_reporter(nullptr);
    IpcTest::TearDown();
  }
};

TEST_F(SignOutTest, SignedInStateIsResetAndTheRestKept) {
  app::AppState& s = *state_;
  // The test keeps the receiving ends and the state gets the senders. That way it can see
  // afterwards whether a sender was used or merely destroyed.
  auto [recording_tx, recording_rx] = runtime::stop_signal();
  auto [command_tx, command_rx] = runtime::stop_signal();
  s.account.replace_jwt("token", app::SpeechTokenCache::keep);
  s.hotkeys.mark_pressed(hotkeys::HeldAction::dictation);
  s.hotkeys.mark_pressed(hotkeys::HeldAction::command);
  quillo::test::dictation_fixture(s).recording_stop.set(std::move(recording_tx));
  quillo::test::command_fixture(s).command_stop.set(std::move(command_tx));
  quillo::test::dictation_fixture(s).dictation_state.set(dictation::DictationState::starting());
  quillo::test::command_fixture(s).command_state.set(command_mode::CommandState::recording);
  quillo::test::dictation_fixture(s).abort_requested = true;
  quillo::test::dictation_fixture(s).aborted_session_id.set("session-1");
  s.account.set_vocabulary_terms({"Quillo", "two words"});
  // "my address" has two words, so the set should start with a max_word_count of 2. The later
  // check for 0 shows that this derived number is cleared along with the list.
  formatting::SnippetSet snippets;
  formatting::build_snippet_set(snippets, {formatting::Snippet{"my address", 2, "1 Main St", true}});
  s.account.set_snippets(std::move(snippets));
  s.account.set_writing_styles({account::WritingStyle{}});
  quillo::test::place_pre_click_target(s.pulse, dictation::DictationTarget{"notepad", "Untitled"});
  quillo::test::dictation_fixture(s).last_injection.set(std::pair(std::string("notepad"), runtime::now()));
  s.api_connected.record(true);
  s.session_audio_files.hold(audio::SessionAudio{"cmd-1", "/tmp/quillo-audio-cmd-1.wav"});
  // Remembered so that the end of the test can show that sign-out leaves the user's hotkey alone.
  const platform::Shortcut dictation_hotkey = s.hotkeys.bindings()->dictation_hotkey;
  const auto auth_json = account::auth_json_path();
  ASSERT_TRUE(auth_json.has_value());
  std::filesystem::create_directories(auth_json->parent_path());
  // The sign-in file gets a marker text. It is read back at the end, which would reveal a rewrite
  // as well as a removal.
  std::ofstream(*auth_json) << "kept";
  // Taken before the sign-out, since just the change matters and not the number: the check below
  // asks for any larger value.
  const auto generation = s.account.stt_token_generation();

  const auto snapshot = vocabulary_snapshot_path();
  ASSERT_TRUE(snapshot.has_value());
  std::filesystem::create_directories(snapshot->parent_path());
  std::ofstream(*snapshot) << "Quillo\n";
  auto reporter = std::make_shared<app::CrashReporter>("", "1.0.31", "test");
  // Puts the user's address into the reporter, so that its absence from an event made after the
  // sign-out proves something.
  reporter->set_user("u1", "someone@x.io");
  app::set_program_crash_reporter(reporter);

  runtime::Runtime rt;
  // Starts once the state is set up, so the count covers the records of the sign-out alone.
  log::Capture capture;
  clear_auth_state(s, rt);
  EXPECT_EQ(capture.count("clear_auth_state: clearing JWT, vocab, snippets, styles"), 1u);

  EXPECT_EQ(s.account.jwt(), std::nullopt);
  EXPECT_FALSE(s.hotkeys.is_pressed(hotkeys::HeldAction::dictation));
  EXPECT_FALSE(s.hotkeys.is_pressed(hotkeys::HeldAction::command));
  EXPECT_TRUE(recording_rx.raised());  // sent: the recording ends
  // Dropping a sender also completes stopped(), so the wait alone could not tell a signal from a
  // drop. raised() is what separates the two.
  EXPECT_FALSE(command_rx.raised());   // dropped unsent
  rt.block_on(command_rx.stopped());   // would wait forever while the sender lived
  EXPECT_FALSE(s.dictation.has_recording_stop());
  EXPECT_FALSE(s.command.has_command_stop());
  EXPECT_EQ(s.dictation.dictation_state(), dictation::DictationState::idle());
  EXPECT_EQ(s.command.command_state(), command_mode::CommandState::idle);
  EXPECT_FALSE(s.dictation.abort_requested());
  EXPECT_EQ(s.dictation.aborted_session_id(), std::nullopt);
  EXPECT_TRUE(s.account.vocabulary().terms.empty());
  EXPECT_TRUE(s.account.snippets().snippets.empty());
  // Matches an empty set; a leftover 2 would describe snippets that are gone.
  EXPECT_EQ(s.account.snippets().max_word_count, 0u);
  EXPECT_TRUE(s.account.writing_styles().empty());
  EXPECT_FALSE(s.pulse.pre_click_target().has_value());
  EXPECT_GT(s.account.stt_token_generation(), generation);  // a pre-fetch in flight drops its answer
  EXPECT_FALSE(std::filesystem::exists(*snapshot));
  // Builds a fresh event after the sign-out and searches its whole text, so the address would be
  // found in whichever field it stood.
  EXPECT_EQ(reporter->event_envelope("info", "x").find("someone@x.io"), std::string::npos);
  // Kept.
  EXPECT_TRUE(s.dictation.last_injection().has_value());
  EXPECT_TRUE(s.api_connected.connected());
  EXPECT_EQ(s.settings.language(), "en");
  EXPECT_EQ(s.session_audio_files.list().size(), 1u);
  EXPECT_EQ(s.hotkeys.bindings()->dictation_hotkey, dictation_hotkey);
  std::ifstream kept(*auth_json);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");

  // Again, with nothing left to stop and no snapshot file.
  clear_auth_state(s, rt);
  // A second sign-out in a row has to get through with no senders, no terms and no snapshot file,
  // and leave the state signed out.
  EXPECT_EQ(s.account.jwt(), std::nullopt);
}

// Three captures on a scripted microphone (pre-warmed, a dictation's, a Vaver Avor's) are stopped;
// a token pre-fetch that the web service answers only after the sign-out leaves the cache empty;
// calls that need the access token then fail without reaching the web service.
TEST_F(SignOutTest, LiveCapturesEndAndNothingSignedInSurvives) {
  using namespace std::chrono_literals;
  test::WebDouble web;
  // Holds back the scripted answer until release() is called. This fixes the order of request,
  // sign-out and answer without any timing.
  auto gate = std::make_shared<test::Gate>();
  web.script(
      "POST", "/stt/token",
      test::Answer::json(200, R"({"token":"late","provider":"assemblyai","ws_url":"wss://s.test/v3/ws",)"
                              R"("expires_in":600})")
          .until(gate));
  // Uses a new state in place of the fixture's state_, because this one has to be built with the
  // web double's address.
  const test::StartupState built = test::startup_state(web.base_url());
  const std::shared_ptr<app::AppState> state = built.state;
  state->account.replace_jwt("jwt-live", app::SpeechTokenCache::keep);

  auto host = std::make_shared<platform::fake::ScriptedAudioHost>();
  platform::fake::ScriptedDevice mic;
  mic.name = "Desk Mic";
  mic.configs = {platform::InputConfigRange{1, 16000, 16000, platform::SampleFormat::i16}};
  host->set_default_input(host->add_device(mic));
  // Keeps the reading ends of the dictation and command channels until the test ends, so that
  // those captures are not left without a receiver before the sign-out.
  std::vector<audio::ChunkReceiver> receivers;
  // Returns a running capture on the shared scripted microphone. It uses EXPECT because ASSERT
  // returns without a value, which a lambda that returns a capture cannot do.
  const auto open = [&] {
    auto [tx, rx] = runtime::channel<audio::AudioChunk>(64);
    receivers.push_back(std::move(rx));
    audio::AudioCapture capture(state->captures.input_level(), host);
    EXPECT_TRUE(capture.start(std::nullopt, std::move(tx)).has_value());
    return capture;
  };
  {
    // A pre-warmed capture feeds two channels, and its holder owns both receivers together with
    // the capture itself.
    auto [main_tx, main_rx] = runtime::channel<audio::AudioChunk>(64);
    auto [second_tx, second_rx] = runtime::channel<audio::AudioChunk>(64);
    audio::AudioCapture capture(state->captures.input_level(), host);
    ASSERT_TRUE(capture.start(std::nullopt, std::move(main_tx), std::move(second_tx)).has_value());
    // The receivers go in as second, then main, the reverse of the order in which start() took the
    // senders.
    quillo::test::hold_prewarmed(
        state->captures, audio::PrewarmedAudio{std::chrono::steady_clock::now(), 16000, std::nullopt,
                                               std::move(second_rx), std::move(main_rx), std::move(capture)});
  }
  quillo::test::hold_capture(state->captures, audio::CaptureSlot::dictation, open());
  quillo::test::hold_capture(state->captures, audio::CaptureSlot::command, open());
  const auto streams = host->streams();
  // Exactly three, one for each capture. Without this the loops over the streams could pass with
  // too few, or with none at all.
  ASSERT_EQ(streams.size(), 3u);
  for (const auto& stream : streams) ASSERT_TRUE(stream.started());

  runtime::Runtime rt;
  auto prefetch = rt.spawn(app::prefetch_stt_token(state, "login"));
  (void)quillo::test::eventually([&] { return !web.requests("POST", "/stt/token").empty(); });
  // The request must have reached the web double before the sign-out. Otherwise the pre-fetch
  // might find no access token and never ask, and the late answer would go untested.
  ASSERT_EQ(web.requests("POST", "/stt/token").size(), 1u);

  clear_auth_state(*state, rt);
  // Halted at once; the devices stop on the blocking pool.
  for (const auto& stream : streams) EXPECT_TRUE(test::eventually([&] { return stream.stopped(); }));
  // The holders are empty as soon as the call returns or shortly after; checked here, after the
  // devices have stopped, they must have let go of all three captures.
  EXPECT_FALSE(state->captures.prewarm_held());
  EXPECT_FALSE(state->captures.holds(audio::CaptureSlot::dictation));
  EXPECT_FALSE(state->captures.holds(audio::CaptureSlot::command));

  gate->release();  // the token arrives after the sign-out
  // Waits for the pre-fetch to end, so the late token has been dealt with before the cache is
  // looked at. An empty cache checked any earlier would prove nothing.
  ASSERT_TRUE(prefetch.wait().has_value());
  EXPECT_FALSE(state->account.cached_stt_token().has_value());

  // Forgets the token request, so the final check counts only what the call below sends.
  web.clear_requests();
  // The client asks for the access token through this callback, which now yields nothing. A bearer
  // request therefore fails with "Not authenticated" before it is sent.
  const net::Api api(web.base_url(), [&] { return state->account.jwt(); });
  auto answer = rt.block_on(api.send(net::ApiRequest::get("/me").with_auth(net::Auth::bearer)));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().to_string(), "Not authenticated");
  EXPECT_TRUE(web.requests().empty());
}

}  // namespace
}  // namespace quillo::ipc
