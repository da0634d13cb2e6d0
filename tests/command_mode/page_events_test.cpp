// The events that whole Vaver Avors send to the pages, in the program's own order, kept as the
// fixture tests/pages/fixtures/vaver-avor-events.json that the page tests replay into the main
// page. This test runs the sessions against the loopback doubles and compares their events with
// the fixture; with QUILLO_WRITE_FIXTURES=1 in the environment it writes the fixture instead.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "command_fixture.hpp"
#include "platform/fake/scripted_audio.hpp"
#include "support/eventually.hpp"
#include "support/page_fixture.hpp"
#include "support/speech_double.hpp"
#include "support/web_double.hpp"

namespace quillo::command_mode::page_events {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using quillo::test::Answer;
using quillo::test::SpeechDouble;
using quillo::test::SpeechScript;
using quillo::test::WebDouble;

const char* const fixture_path = QUILLO_SOURCE_DIR "/tests/pages/fixtures/vaver-avor-events.json";

std::string formatted_turn(std::string_view text) {
  return fmt::format(R"({{"type":"Turn","end_of_turn":true,"turn_is_formatted":true,"transcript":"{}"}})",
                     text);
}

class PageEvents : public test::CommandTest {
 public:
  PageEvents() { rt = std::make_shared<runtime::Runtime>(); }
  void SetUp() override {
    CommandTest::SetUp();
    platform::fake::ScriptedDevice mic;
    mic.name = "Desk Mic";
    mic.configs = {platform::InputConfigRange{1, 16000, 16000, platform::SampleFormat::i16}};
    host->set_default_input(host->add_device(mic));
    platform::set_audio_host(host);
  }
  void TearDown() override {
    platform::set_audio_host(nullptr);
    CommandTest::TearDown();
  }

  bool wait_for_event(const std::string& line) {
    return quillo::test::eventually(
        [&] {
          const auto all = shell->events();
          return std::ranges::any_of(all, [&](const auto& e) { return e.event + " " + e.payload == line; });
        },
        30s);
  }

  // One Vaver Avor on `selection`: the speech double says `said` (nothing when empty), the web
  // service answers the rewrite with `answer`; the recording ends once the instruction is in, and
  // the run once `last` was sent. Its events as [name, payload] pairs, without the level meter's
  // and with the session id as "<session>".
  ordered_json run(const std::string& selection, const std::string& said, const Answer& answer,
                   const std::string& last) {
    SpeechDouble speech;
    SpeechScript script;
    if (!said.empty()) script.send_text(formatted_turn(said));
    speech.set_script(script.wait_for_text("Terminate").close(1000));
    WebDouble web;
    web.script("POST", "/stt/token", Answer::json(200, test::token_answer(speech.url(), "t")));
    web.script("POST", "/command", answer);
    use_api(web.base_url(), "jwt-page-events");
    set_command_services(recording_services());
    desk.selections = {selection};

    EXPECT_EQ(rt->block_on(start_command_mode(app())), (std::expected<void, std::string>{}));
    if (!said.empty()) {
      EXPECT_TRUE(wait_for_event("command-instruction " + ordered_json(said).dump()));
    }
    stop_command_recording(app());
    EXPECT_TRUE(wait_for_event(last)) << last;

    ordered_json sent = ordered_json::array();
    for (const auto& e : shell->events()) {
      if (e.event == "audio-level") continue;
      ordered_json payload = ordered_json::parse(e.payload);
      if (e.event == "command-result" && payload.contains("session_id")) payload["session_id"] = "<session>";
      sent.push_back(ordered_json::array({e.event, payload}));
    }
    return sent;
  }

  std::shared_ptr<platform::fake::ScriptedAudioHost> host =
      std::make_shared<platform::fake::ScriptedAudioHost>();
};

TEST_F(PageEvents, VaverAvorSessionsMatchThePagesFixture) {
  const std::string idle = R"(command-state "idle")";
  ordered_json sessions = ordered_json::object();
  sessions["result"] =
      run("Dear team, the meeting is moved.", "Make it formal.",
          Answer::json(200, R"({"result":"Dear colleagues, the meeting has been moved."})"), idle);
  sessions["no instruction"] = run("Some selected words", "", Answer::json(200, R"({"result":"X"})"),
                                   R"(command-error "No instruction heard")");
  sessions["service failure"] =
      run("Some selected words", "Shorter.", Answer::text(502, "<html>bad</html>"), idle);

  quillo::test::expect_matches_page_fixture(fixture_path, sessions.dump(2) + "\n");
}

}  // namespace
}  // namespace quillo::command_mode::page_events
