// Whole Vaver Avors against the loopback web-service and speech doubles, for what only a whole run
// shows: the microphone's rate in the speech URL, the recording's length, the bounds of the token
// and the rewrite request (on virtual time), an abort while the answer is pending, and the user's
// clipboard after a real paste.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/app_state.hpp"
#include "command_fixture.hpp"
#include "injection/injection.hpp"
#include "log/log.hpp"
#include "platform/fake/scripted_audio.hpp"
#include "support/eventually.hpp"
#include "support/speech_double.hpp"
#include "support/web_double.hpp"

namespace quillo::command_mode::test {
namespace {

using namespace std::chrono_literals;
using quillo::test::Answer;
using quillo::test::Gate;
using quillo::test::SpeechDouble;
using quillo::test::SpeechScript;
using quillo::test::WebDouble;

// Both constants are whole event lines, the name followed by its JSON payload, so a comparison
// with them must match the quotes too.
const std::string idle = "command-state \"idle\"";
const std::string processing = "command-state \"processing\"";

// The doubled braces are fmt's escape for single ones. The text goes into the JSON as it is, so a
// quote or backslash in it would break the message; callers pass plain words.
std::string final_turn(std::string_view text) {
  return fmt::format(R"({{"type":"Turn","end_of_turn":true,"turn_is_formatted":true,"transcript":"{}"}})",
                     text);
}

std::string token_answer(const SpeechDouble& speech, std::string_view query = {}) {
  return test::token_answer(speech.url(), "speech-secret", query);
}

// One instruction, then the end of the session once the client has said all it will.
SpeechScript say_shorter() {
  // The close waits for the client's "Terminate", so the session cannot end before the client has
  // finished sending.
  return SpeechScript().send_text(final_turn("Shorter.")).wait_for_text("Terminate").close(1000);
}

class WholeSession : public CommandTest {
 public:
  WholeSession() : WholeSession(runtime::Runtime::Options{}) {}
  // Assigning here puts the chosen runtime in place before SetUp and the test body use the
  // fixture.
  explicit WholeSession(runtime::Runtime::Options options) {
    rt = std::make_shared<runtime::Runtime>(options);
  }

  // The base class sets up first, then the scripted audio host goes in. "user text" is the
  // clipboard content that several tests expect to find again at the end.
  void SetUp() override {
    CommandTest::SetUp();
    platform::set_audio_host(host);
    desk.clipboard->copy_text("user text");
    desk.selections = {std::string("sel")};
  }
  // The audio host is process-wide, so it is taken out before the base teardown and cannot reach
  // the next test.
  void TearDown() override {
    platform::set_audio_host(nullptr);
    CommandTest::TearDown();
  }

  // The lowest and highest rate are the same, so the device offers exactly one rate, in mono i16.
  // A session that expects another rate has to adapt to the device. Without buffers the microphone
  // exists but has no scripted sound.
  void add_microphone(std::uint32_t rate, std::vector<platform::fake::ScriptedBuffer> buffers = {}) {
    platform::fake::ScriptedDevice mic;
    mic.name = fmt::format("Mic {}", rate);
    mic.configs = {platform::InputConfigRange{1, rate, rate, platform::SampleFormat::i16}};
    mic.default_config = platform::StreamConfig{1, rate, platform::SampleFormat::i16};
    mic.buffers = std::move(buffers);
    host->set_default_input(host->add_device(std::move(mic)));
  }
  // A signed-in state and a shell of their own whose API URL is the web double's.
  void serve(const WebDouble& web) { use_api(web.base_url(), "jwt-session"); }
  template <class Predicate>
  bool wait_until(Predicate done, std::chrono::seconds limit = 30s) {
    return quillo::test::eventually(std::move(done), limit);
  }
  // Searches the whole event record on each try, so an event sent before the call also counts.
  // Waiting for `idle` therefore marks the end of a session only as long as no earlier idle event
  // is in the record.
  bool wait_for(const std::string& line, std::chrono::seconds limit = 30s) {
    return wait_until(
        [&] {
          const auto all = events();
          return std::find(all.begin(), all.end(), line) != all.end();
        },
        limit);
  }
  // Starts a Vaver Avor and ends its recording once the speech double's instruction is in.
  void instruct() {
    // A failed ASSERT leaves only this helper, not the test that called it. Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE so that they stop as well.
    ASSERT_EQ(rt->block_on(start_command_mode(app())), (std::expected<void, std::string>{}));
    ASSERT_TRUE(wait_for("command-instruction \"Shorter.\""));
    stop_command_recording(app());
  }
  // How many level events arrive depends on timing. Dropping them leaves a sequence that can be
  // compared exactly.
  std::vector<std::string> events_without_levels() const {
    std::vector<std::string> out;
    for (auto& e : events()) {
      if (!e.starts_with("audio-level")) out.push_back(std::move(e));
    }
    return out;
  }
  // The events from the first `command-state "processing"` on (command-result without payload).
  std::vector<std::string> from_processing() const {
    // A result event is cut down to its name, so the expected lists need not repeat its payload.
    // If processing was never announced, the list is empty.
    std::vector<std::string> all = events_without_levels();
    auto at = std::find(all.begin(), all.end(), processing);
    std::vector<std::string> out;
    for (; at != all.end(); ++at) out.push_back(at->starts_with("command-result") ? "command-result" : *at);
    return out;
  }

  std::shared_ptr<platform::fake::ScriptedAudioHost> host =
      std::make_shared<platform::fake::ScriptedAudioHost>();
};

// Virtual time: the bounds pass at once. Real loopback I/O holds the clock for 10 ms of quiet, so
// a deadline passes only when nothing is heard from the doubles for 10 ms a step (the level
// meter's 33 ms steps then add up to seconds within a second or two of real time).
class WholeSessionOnVirtualTime : public WholeSession {
 public:
  WholeSessionOnVirtualTime()
      : WholeSession(runtime::Runtime::Options{.virtual_time = true, .io_grace = 10ms}) {}
};

// Both clock readings happen inside the coroutine, so they come from the runtime that runs it. On
// virtual time the difference is the simulated wait, not the real one. The handle is taken by
// value, so it lives across the suspension.
runtime::Task<std::pair<std::expected<void, std::string>, runtime::Duration>> timed_start(
    platform::AppHandle app) {
  const runtime::TimePoint began = runtime::now();
  auto result = co_await start_command_mode(app);
  co_return std::pair(std::move(result), runtime::now() - began);
}

// The token's URL asks for 16000 while the only microphone runs at 48000, so the session has to
// rewrite the URL before it connects.
TEST_F(WholeSession, MicrophoneRateReachesTheSpeechUrl) {
  add_microphone(48000);
  SpeechDouble speech;
  speech.set_script(say_shorter());
  WebDouble web;
  web.script(
      "POST", "/stt/token",
      Answer::json(200, token_answer(speech, "?sample_rate=16000&encoding=pcm_s16le&x=sample_rate=16000")));
  web.script("POST", "/command", Answer::json(200, R"({"result":"X"})"));
  serve(web);
  log::Capture logs;

  ASSERT_NO_FATAL_FAILURE(instruct());
  ASSERT_TRUE(wait_for(idle));

  const auto connections = speech.connections();
  ASSERT_EQ(connections.size(), 1u);
  // Both occurrences of sample_rate=16000 are rewritten, also the one inside the value of x, while
  // the encoding between them stays as it was.
  EXPECT_EQ(connections[0].query(), "sample_rate=48000&encoding=pcm_s16le&x=sample_rate=48000");
  EXPECT_EQ(logs.count("Command mode: device sample rate 48000 Hz, updating WS URL"), 1u);
  EXPECT_EQ(from_processing().back(), idle);
}

TEST_F(WholeSession, SeventySecondsLeaveTheLastSixtyInTheRecording) {
  // One buffer a second, each second's samples holding its number.
  std::vector<platform::fake::ScriptedBuffer> seconds;
  // At 16000 Hz a buffer of 16000 samples lasts one second, so the script holds 70 seconds: ten
  // more than the recording keeps.
  for (std::int16_t s = 0; s < 70; ++s) seconds.emplace_back(std::vector<std::int16_t>(16000, s));
  add_microphone(16000, std::move(seconds));
  SpeechDouble speech;
  // The service ends the session itself, after the whole recording has reached the program.
  speech.set_script(SpeechScript().send_text(final_turn("Shorter.")).delay(300ms).close(1000));
  WebDouble web;
  web.script("POST", "/stt/token", Answer::json(200, token_answer(speech)));
  web.script("POST", "/command", Answer::json(200, R"({"result":"X"})"));
  serve(web);

  // This test does not use instruct(), because that would stop the recording early. Here the
  // service's close ends the session.
  ASSERT_EQ(rt->block_on(start_command_mode(app())), (std::expected<void, std::string>{}));
  ASSERT_TRUE(wait_for(idle));

  const auto files = state->session_audio_files.list();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].path.filename().string().starts_with("quillo-audio-cmd-")) << files[0].path;
  std::ifstream in(files[0].path, std::ios::binary);
  const std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A 44-byte WAV header, then 60 s of 16000 two-byte samples: 1,920,000 bytes of sound and
  // 1,920,044 in all.
  ASSERT_EQ(wav.size(), 44u + 60u * 16000u * 2u);
  // Reads the sample at 44 + 2 * index. The copy avoids an unaligned read from the string's bytes.
  const auto sample = [&](std::size_t index) {
    std::int16_t value = 0;
    std::memcpy(&value, wav.data() + 44 + index * 2, 2);
    return value;
  };
  EXPECT_EQ(sample(0), 10);  // seconds 10 to 69
  // Index 959,999 is the last sample. With 10 at the front and 69 here, the oldest ten seconds
  // were dropped and not the newest.
  EXPECT_EQ(sample(60 * 16000 - 1), 69);
  std::filesystem::remove(files[0].path);
}

TEST_F(WholeSessionOnVirtualTime, TokenLaterThanFiveSecondsEndsTheStart) {
  add_microphone(16000);
  SpeechDouble speech;
  WebDouble web;
  auto late = std::make_shared<Gate>();
  // The gate holds the answer back until release(), which comes only after the start has returned,
  // so the timeout alone can end the start.
  web.script("POST", "/stt/token", Answer::json(200, token_answer(speech)).until(late));
  serve(web);

  const auto [result, took] = rt->block_on(timed_start(app()));
  late->release();  // the answer comes after the bound
  EXPECT_EQ(result, std::unexpected(std::string("Token request timed out")));
  // The lower bound shows that the full five seconds were granted. The upper one leaves room for
  // the last clock step to overshoot without hiding a much longer wait.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 6s);
  // The microphone is already open while the token is pending, so a failed start has to stop the
  // stream itself.
  const auto streams = host->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_TRUE(streams[0].stopped());
  EXPECT_EQ(events_without_levels().back(), idle);
  EXPECT_EQ(state->command.command_state(), CommandState::idle);
  EXPECT_EQ(desk.clipboard->text(), "user text");
  // The speech URL comes with the token, so without one no connection may be tried.
  EXPECT_TRUE(speech.connections().empty());
}

TEST_F(WholeSessionOnVirtualTime, RewriteThatNeverComesEndsAtThirtySeconds) {
  add_microphone(16000);
  SpeechDouble speech;
  speech.set_script(say_shorter());
  WebDouble web;
  web.script("POST", "/stt/token", Answer::json(200, token_answer(speech)));
  web.script("POST", "/command", Answer::never());
  serve(web);
  set_command_services(recording_services());
  log::Capture logs;

  ASSERT_NO_FATAL_FAILURE(instruct());
  ASSERT_TRUE(wait_for(idle, 60s));

  // The exact list matters: one error, then idle, with no result and no second error between them.
  EXPECT_EQ(from_processing(),
            (std::vector<std::string>{
                processing, "command-error \"Command request failed: timed out after 30 s\"", idle}));
  // The elapsed time in the log can be checked to the millisecond because the clock is virtual.
  EXPECT_EQ(logs.count("Command mode API failed after 30000ms: Command request failed: timed out after 30 s"),
            1u);
  // One request in all: the timeout does not lead to a retry.
  EXPECT_EQ(web.requests("POST", "/command").size(), 1u);
  EXPECT_TRUE(replaced.empty());
  // The clipboard is polled, since it may be restored slightly after the idle event.
  ASSERT_TRUE(wait_until([&] { return desk.clipboard->text() == "user text"; }));
}

TEST_F(WholeSession, AbortWhileTheAnswerIsPendingPastesNothing) {
  add_microphone(16000);
  SpeechDouble speech;
  speech.set_script(say_shorter());
  WebDouble web;
  auto answer = std::make_shared<Gate>();
  web.script("POST", "/stt/token", Answer::json(200, token_answer(speech)));
  web.script("POST", "/command", Answer::json(200, R"({"result":"X"})").until(answer));
  serve(web);
  set_command_services(recording_services());
  log::Capture logs;

  ASSERT_NO_FATAL_FAILURE(instruct());
  // Once the double has the request, the session is surely waiting for the gated answer, so the
  // abort below hits exactly that phase.
  ASSERT_TRUE(wait_until([&] { return web.requests("POST", "/command").size() == 1; }));
  ASSERT_EQ(state->command.command_state(), CommandState::processing);

  abort_command_processing(app());
  // Checked without waiting: the abort sets the state to idle before it returns.
  EXPECT_EQ(state->command.command_state(), CommandState::idle);
  const std::vector<std::string> at_abort = events_without_levels();
  EXPECT_EQ(at_abort.back(), idle);
  answer->release();
  // This log line shows that the late answer was received and thrown away. Without this wait the
  // checks below could pass simply because the answer had not been handled yet.
  ASSERT_TRUE(
      wait_until([&] { return logs.count("Command mode: stale session canceled after API result") == 1; }));
  ASSERT_TRUE(wait_until([&] { return desk.clipboard->text() == "user text"; }));

  EXPECT_EQ(events_without_levels(), at_abort);  // nothing more was sent
  EXPECT_TRUE(replaced.empty());
  EXPECT_EQ(state->dictation.last_result(), "");
}

TEST_F(WholeSession, RefusedStartLeavesTheRunningOneItsResult) {
  add_microphone(16000);
  SpeechDouble speech;
  speech.set_script(say_shorter());
  WebDouble web;
  auto answer = std::make_shared<Gate>();
  web.script("POST", "/stt/token", Answer::json(200, token_answer(speech)));
  web.script("POST", "/command", Answer::json(200, R"({"result":"X"})").until(answer));
  serve(web);
  set_command_services(recording_services());

  ASSERT_NO_FATAL_FAILURE(instruct());
  ASSERT_TRUE(wait_until([&] { return web.requests("POST", "/command").size() == 1; }));

  // The second start comes while the first session is processing. It must fail without touching
  // that session's state, or the pending answer would be dropped as stale.
  EXPECT_EQ(rt->block_on(start_command_mode(app())),
            std::unexpected(std::string("Vaver Avor is already active")));
  answer->release();
  ASSERT_TRUE(wait_for(idle));
  // The refused start leaves no trace here: no error and no additional idle between processing and
  // the result.
  EXPECT_EQ(from_processing(), (std::vector<std::string>{processing, "command-result", idle}));
  EXPECT_EQ(replaced, std::vector<std::string>{"X"});
  EXPECT_EQ(state->dictation.last_result(), "X");
}

TEST_F(WholeSession, UsersClipboardComesBackAfterARealPaste) {
  add_microphone(16000);
  SpeechDouble speech;
  speech.set_script(say_shorter());
  WebDouble web;
  web.script("POST", "/stt/token", Answer::json(200, token_answer(speech)));
  web.script("POST", "/command", Answer::json(200, R"({"result":"X"})"));
  serve(web);
  // The selection arrives through the copy keystroke, so the clipboard holds it meanwhile.
  desk.selections = {std::nullopt};
  // Copies the selection 50 ms later on the desk's simulated clock, as an application answering
  // the copy keystroke would. It overwrites "user text", which the session must have saved by
  // then.
  desk.on_selection_read = [&] { desk.clock.run_later(50ms, [&] { desk.clipboard->copy_text("  sel "); }); };
  auto paster = std::make_shared<injection::Injector>(*desk.clipboard, *desk.keys, desk.clock);
  CommandServices services = desk.services();
  // The lambda owns a share of the injector, so the injector lives as long as the services that
  // call it.
  services.replace_selection = [paster](std::string_view text, const std::optional<std::string>& process,
                                        const std::optional<std::string>& restore) {
    return paster->replace_word_selection(text, process, restore);
  };
  set_command_services(services);
  log::Capture logs;

  ASSERT_EQ(rt->block_on(start_command_mode(app())), (std::expected<void, std::string>{}));
  // The selection is reported with its outer spaces, which matter for the pasted text below.
  ASSERT_TRUE(wait_for("command-selection {\"selectedText\":\"  sel \"}"));
  ASSERT_TRUE(wait_for("command-instruction \"Shorter.\""));
  stop_command_recording(app());
  ASSERT_TRUE(wait_for(idle));
  ASSERT_EQ(from_processing(), (std::vector<std::string>{processing, "command-result", idle}));

  // The paste's text stays until its 1.2 s are up; then the text from before the Vaver Avor.
  EXPECT_EQ(desk.clipboard->text(), "  X ");
  // 1199 ms plus 1 ms checks both sides of the 1.2 s limit: the pasted text is still there just
  // before it and gone exactly on it.
  desk.clock.advance(1199ms);
  EXPECT_EQ(desk.clipboard->text(), "  X ");
  desk.clock.advance(1ms);
  EXPECT_EQ(desk.clipboard->text(), "user text");
  // Neither the session token nor the speech token may show up in any captured log line.
  EXPECT_EQ(logs.count_containing("jwt-session"), 0u);
  EXPECT_EQ(logs.count_containing("speech-secret"), 0u);
}

}  // namespace
}  // namespace quillo::command_mode::test
