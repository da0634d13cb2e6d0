// One whole dictation in one process, on the real clock: the hotkey press, 1.5 s of scripted
// speech, the release, the speech double's turns, the paste into the focused application, the
// usage report, the session recording, dictation-complete, idle, and the user's clipboard back.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>

#include "app/audio_cue_commands.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "whole_dictation_rig.hpp"

namespace quillo::dictation::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> keys_of(const std::string& object_text) {
  std::vector<std::string> keys;
  const auto parsed = json::parse_strict_ordered(object_text);
  if (!parsed || !parsed->is_object()) return keys;
  for (const auto& [key, value] : parsed->items()) keys.push_back(key);
  return keys;
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

TEST(WholeDictation, PressSpeakReleaseEndsPastedReportedRecordedAndIdle) {
  WholeDictationRig rig;
  rig.speech().set_script(dictation_script("Hello from the test."));

  rig.press();
  ASSERT_TRUE(
      WholeDictationRig::wait_until([&] { return rig.state().dictation.dictation_state().is_recording(); }));
  // The microphone's 1.5 s reach the speech service before the key goes up.
  ASSERT_TRUE(rig.speak());
  ASSERT_TRUE(WholeDictationRig::wait_until([&] {
    const auto connections = rig.speech().connections();
    return !connections.empty() &&
           connections[0].audio_bytes() + 6400 > 48000;  // the sender holds back less than one chunk
  }));
  rig.release();

  const auto connection = rig.speech().wait_for_end(0, 20s);
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(connection->audio_bytes(), 48000u);  // 1.5 s of 16 kHz 16-bit mono, all of it
  std::vector<std::string> control;
  for (const auto& m : connection->text_messages) control.push_back(m);
  ASSERT_GE(control.size(), 2u);
  EXPECT_NE(control[control.size() - 2].find("ForceEndpoint"), std::string::npos);
  EXPECT_NE(control.back().find("Terminate"), std::string::npos);

  // The idle of the session and then the supervisor's.
  ASSERT_TRUE(WholeDictationRig::wait_until([&] {
    const auto names = rig.event_names();
    return std::count(names.begin(), names.end(), "dictation-state \"idle\"") >= 2;
  }));

  // The text, after the comma before the caret, with its leading space.
  EXPECT_EQ(rig.focused_app().document(), "Dear team, Hello from the test.");
  EXPECT_EQ(rig.focused_app().pastes(), 1u);
  EXPECT_EQ(rig.state().dictation.last_result(), "Hello from the test.");

  // The usage report answers on a task of its own: its "usage-updated" may come at any point after.
  auto names = rig.event_names();
  std::erase(names, "usage-updated");
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"dictation-complete", "dictation-state \"idle\"",
                                      "dictation-state \"idle\""}));
  EXPECT_EQ(names.front(), "dictation-state \"starting\"");
  EXPECT_NE(std::find(names.begin(), names.end(), "transcript-partial"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "session-latency"), names.end());

  const auto complete = rig.payloads("dictation-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(keys_of(complete[0]), (std::vector<std::string>{"text",
                                                            "wordCount",
                                                            "duration",
                                                            "aborted",
                                                            "sessionId",
                                                            "micName",
                                                            "micType",
                                                            "sampleRate",
                                                            "vocabCorrections",
                                                            "stopToFeMs",
                                                            "feToFinalMs",
                                                            "pipelineMs",
                                                            "injectDurationMs",
                                                            "totalMs",
                                                            "injectSucceeded",
                                                            "injectError",
                                                            "tokenFetchMs",
                                                            "wsConnectMs",
                                                            "audioAvgLevel",
                                                            "audioPeakLevel",
                                                            "sttAvgConfidence",
                                                            "sttMinConfidence",
                                                            "sttTurnCount",
                                                            "detectedLanguage",
                                                            "cursorAtFieldStart",
                                                            "cursorHasSelection",
                                                            "cursorFieldEmpty",
                                                            "contextTermCount",
                                                            "complexityScore",
                                                            "formatRoute",
                                                            "formatReasons",
                                                            "pasteKeys"}));
  const auto figures = json::parse_strict_ordered(complete[0]).value();
  EXPECT_EQ(figures["text"], "Hello from the test.");
  EXPECT_EQ(figures["wordCount"], 4);
  EXPECT_EQ(figures["aborted"], false);
  EXPECT_EQ(figures["micName"], "Desk Mic");
  EXPECT_EQ(figures["sampleRate"], 16000);
  EXPECT_EQ(figures["injectSucceeded"], true);
  EXPECT_TRUE(figures["injectError"].is_null());
  EXPECT_TRUE(figures["totalMs"].is_number()) << complete[0];
  EXPECT_EQ(figures["sttTurnCount"], 1);
  EXPECT_EQ(figures["cursorFieldEmpty"], false);
  EXPECT_EQ(figures["formatRoute"], "deterministic");

  // The usage report, its members in their order.
  ASSERT_TRUE(
      WholeDictationRig::wait_until([&] { return !rig.web().requests("POST", "/usage/report").empty(); }));
  const auto usage = rig.web().requests("POST", "/usage/report");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(keys_of(usage[0].body),
            (std::vector<std::string>{"session_id", "word_count", "audio_seconds", "provider",
                                      "session_duration_ms", "process_name", "language", "platform"}));
  EXPECT_EQ(usage[0].header("Authorization"), "Bearer jwt-e2e");
  ASSERT_TRUE(WholeDictationRig::wait_until([&] { return !rig.payloads("usage-updated").empty(); }));
  EXPECT_EQ(rig.payloads("usage-updated"), std::vector<std::string>{"42"});

  // The session recording: a 16 kHz mono 16-bit WAV of what was captured.
  const auto wav_path = app::get_session_audio(rig.state(), figures["sessionId"].get<std::string>());
  ASSERT_TRUE(wav_path.has_value());
  std::ifstream in(*wav_path, std::ios::binary);
  const std::string wav((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 4), "WAVE");
  EXPECT_EQ(le32(wav, 24), 16000u);                    // sample rate
  EXPECT_EQ(static_cast<unsigned char>(wav[22]), 1u);  // one channel
  EXPECT_EQ(static_cast<unsigned char>(wav[34]), 16u);
  EXPECT_EQ(wav.size() - 44, 48000u);
  if (std::filesystem::exists("/usr/bin/soxi")) {
    const std::string command = "/usr/bin/soxi -r '" + *wav_path + "' 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    EXPECT_TRUE(read);
    EXPECT_EQ(std::string(line), "16000\n");
  }

  // The user's own clipboard text comes back after the paste.
  EXPECT_TRUE(WholeDictationRig::wait_until([&] { return rig.clipboard().text() == "user's own text"; }, 5s));
}

// One push-to-talk dictation of the rig's speech, until the session and its supervisor are idle.
bool press_speak_release(WholeDictationRig& rig) {
  rig.press();
  if (!WholeDictationRig::wait_until([&] { return rig.state().dictation.dictation_state().is_recording(); }))
    return false;
  if (!rig.speak()) return false;
  rig.release();
  return WholeDictationRig::wait_until([&] {
    const auto names = rig.event_names();
    return std::count(names.begin(), names.end(), "dictation-state \"idle\"") >= 2;
  });
}

// An empty message box that shows its placeholder gets the first words without a leading space.
TEST(WholeDictation, AFieldShowingItsPlaceholderGetsNoLeadingSpace) {
  WholeDictationRig rig(RigOptions{.document = "", .shown_text = "Type a message"});
  rig.speech().set_script(dictation_script("Hello from the test."));
  ASSERT_TRUE(press_speak_release(rig));
  EXPECT_EQ(rig.focused_app().document(), "Hello from the test.");
  // The clipboard restore runs 1.2 s after the paste; the rig outlives it.
  EXPECT_TRUE(WholeDictationRig::wait_until([&] { return rig.clipboard().text() == "user's own text"; }, 5s));
}

// The writing style that matched the focused application at the start names the application
// in the server correction's request.
TEST(WholeDictation, TheMatchedStyleNamesTheApplicationToTheServerCorrection) {
  WholeDictationRig rig;
  rig.state().account.set_writing_styles({account::WritingStyle{
      .id = 1, .app_name = "Letters", .app_matchers = {"editor"}, .icon = "mail", .preset = "formal"}});
  rig.web().script("POST", "/dictation/process",
                   quillo::test::Answer::json(200, R"({"result":"First we mix. Second we bake."})"));
  // Ordinals in prose and an intent phrase: the text goes to the server.
  rig.speech().set_script(dictation_script("First we mix. Second we bake. Here's my plan"));

  ASSERT_TRUE(press_speak_release(rig));

  const auto process = rig.web().requests("POST", "/dictation/process");
  ASSERT_EQ(process.size(), 1u);
  const auto body = json::parse_strict_ordered(process[0].body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["app"], "Letters");
}

// The speech service dies while the user still speaks: the connection ends without a Close and
// the client reads "End of file". A turn that ended before is kept and pasted; the user is told
// "Dictation error"; the session ends as every session does. With nothing left to transcribe the
// session ends before the release has finished stopping the microphone, and the pages must still
// end on "idle", never on the "processing" of a dictation already over.
TEST(WholeDictation, ASpeechServiceThatDropsMidSpeechEndsTheDictationIdle) {
  struct Case {
    std::string_view name;
    std::optional<std::string> final_before_drop;
    std::string document;
  };
  const Case cases[] = {
      {"a turn ended before the drop", "Before the drop.", "Dear team, Before the drop."},
      {"nothing said before the drop", std::nullopt, "Dear team,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture log;
    WholeDictationRig rig(RigOptions{.mic_stop_time = 1s});
    quillo::test::SpeechScript script;
    script.send_text(R"({"type":"Begin","id":"e2e","expires_at":4102444800})").wait_for_binary(1);
    if (c.final_before_drop) script.send_text(turn_message(*c.final_before_drop, true, true));
    rig.speech().set_script(script.wait_for_binary(3).drop());

    rig.press();
    ASSERT_TRUE(WholeDictationRig::wait_until(
        [&] { return rig.state().dictation.dictation_state().is_recording(); }));
    ASSERT_TRUE(rig.speak());
    ASSERT_TRUE(rig.speech().wait_for_end(0, 20s).has_value());
    rig.release();  // returns once the stop is complete
    ASSERT_TRUE(WholeDictationRig::wait_until([&] {
      const auto names = rig.event_names();
      return std::count(names.begin(), names.end(), "dictation-state \"idle\"") >= 2;
    }));

    EXPECT_EQ(log.count("STT error: End of file"), 1u);
    EXPECT_EQ(rig.payloads("dictation-error"), std::vector<std::string>{"\"Dictation error\""});
    const auto complete = rig.payloads("dictation-complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(json::parse_strict_ordered(complete[0]).value()["text"], c.final_before_drop.value_or(""));
    EXPECT_EQ(rig.focused_app().document(), c.document);
    EXPECT_EQ(rig.payloads("dictation-state").back(), "\"idle\"");
    EXPECT_TRUE(rig.is_idle());
  }
}

}  // namespace
}  // namespace quillo::dictation::test
