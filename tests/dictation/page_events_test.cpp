// The events that whole dictations send to the pages, in the program's own order, kept as the
// fixture tests/pages/fixtures/dictation-events.json that the page tests replay into the main
// page: one into an editor (pasted with Ctrl+V) and one into xterm (Shift+Insert). This test runs
// them in the whole program against the loopback doubles and compares their events with the
// fixture; with QUILLO_WRITE_FIXTURES=1 in the environment it writes the fixture instead.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "support/page_fixture.hpp"
#include "whole_dictation_rig.hpp"

namespace quillo::dictation::test {
namespace {

using nlohmann::ordered_json;

const char* const fixture_path = QUILLO_SOURCE_DIR "/tests/pages/fixtures/dictation-events.json";

// What differs from one run to the next, fixed: the session's id, its times and its levels (a
// number stays a number, a null stays null).
void fix_varying(ordered_json& payload) {
  if (!payload.is_object()) return;
  for (auto& [key, value] : payload.items()) {
    if (key == "sessionId") value = "<session>";
    if (!value.is_number()) continue;
    if (key.ends_with("Ms")) value = 100;
    if (key == "duration") value = 2;
    if (key == "audioAvgLevel" || key == "audioPeakLevel") value = 0.25;
  }
}

// The speech service's turns for one dictation: each final turn of `said` (the last one after
// ForceEndpoint), then the closing figures, and a normal close after Terminate.
quillo::test::SpeechScript turns(const std::vector<std::string>& said) {
  auto script = quillo::test::SpeechScript()
                    .send_text(R"({"type":"Begin","id":"page-events","expires_at":4102444800})")
                    .wait_for_binary(1)
                    .send_text(turn_message("hello", false, false));
  for (std::size_t i = 0; i < said.size(); ++i) {
    if (i + 1 == said.size()) script.wait_for_text("ForceEndpoint");
    ordered_json turn = ordered_json::parse(turn_message(said[i], true, true));
    turn["turn_order"] = i;
    script.send_text(turn.dump());
  }
  return script
      .send_text(R"({"type":"Termination","audio_duration_seconds":1.5,"session_duration_seconds":1.5})")
      .wait_for_text("Terminate")
      .close(1000);
}

// One push-to-talk dictation of `said` into a window of these classes: its events as
// [name, payload] pairs, without the level meter's and the usage figures' (which come from a task
// of their own at any point), once the session and its supervisor are back at idle.
ordered_json dictate(std::vector<std::string> window_classes, const std::vector<std::string>& said) {
  WholeDictationRig rig(RigOptions{.window_classes = std::move(window_classes)});
  rig.speech().set_script(turns(said));
  rig.press();
  EXPECT_TRUE(
      WholeDictationRig::wait_until([&] { return rig.state().dictation.dictation_state().is_recording(); }));
  EXPECT_TRUE(rig.speak());
  rig.release();
  EXPECT_TRUE(WholeDictationRig::wait_until([&] {
    const auto names = rig.event_names();
    return std::count(names.begin(), names.end(), "dictation-state \"idle\"") >= 2;
  }));
  EXPECT_EQ(rig.focused_app().pastes(), 1u);
  const auto states = rig.payloads("dictation-state");
  EXPECT_EQ(std::count(states.begin(), states.end(), "\"processing\""), 1);

  // The session turns the speech service's answers into events only once the recording has
  // stopped, while the releasing thread announces "processing": which of them comes first varies.
  // "processing" is kept where it stands when the release wins, right after "recording".
  ordered_json sent = ordered_json::array();
  const ordered_json processing = ordered_json::array({"dictation-state", "processing"});
  for (const auto& e : rig.shell().events()) {
    if (e.event == "audio-level" || e.event == "usage-updated") continue;
    ordered_json payload = ordered_json::parse(e.payload);
    fix_varying(payload);
    ordered_json event = ordered_json::array({e.event, payload});
    if (event == processing) continue;
    sent.push_back(event);
    if (event == ordered_json::array({"dictation-state", "recording"})) sent.push_back(processing);
  }
  return sent;
}

TEST(PageEvents, DictationsMatchThePagesFixture) {
  ordered_json sessions = ordered_json::object();
  // Two sentences, the second begun with the spoken "new line": its text has a line break.
  sessions["editor"] =
      dictate({"mousepad", "Mousepad"}, {"Dear Ana,", "new line the meeting moves to Friday."});
  sessions["xterm"] = dictate({"xterm", "XTerm"}, {"ls -l"});

  quillo::test::expect_matches_page_fixture(fixture_path, sessions.dump(2) + "\n");
}

}  // namespace
}  // namespace quillo::dictation::test
