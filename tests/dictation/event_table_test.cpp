// The events the native side sends to the pages, against the pages' table: every event of the
// table is sent by a scenario of the whole program in one process (a dictation, a Vaver Avor and
// one whose selection is too long, a spoken dictation whose token is refused, a hotkey press while
// signed out, the hands-free toggle and the pointer over the Vezov pill, the microphone check, the
// reachability poll, a page command, the setup step, the browser sign-in's link), each payload in
// the shape the pages read. The events without a scenario here are named.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "account/pending_sign_in.hpp"
#include "account/sign_in.hpp"
#include "account/tokens.hpp"
#include "app/autostart.hpp"
#include "app/reachability.hpp"
#include "app/setup_fixture.hpp"
#include "command_mode/command_fixture.hpp"
#include "json/json.hpp"
#include "platform/fake/fake_key_store.hpp"
#include "platform/key_store.hpp"
#include "vezov/pulse_watchers.hpp"
#include "whole_dictation_rig.hpp"

namespace quillo::dictation::test {
namespace {

using namespace std::chrono_literals;
using json::OrderedJson;
using quillo::test::Answer;

bool is_text(const OrderedJson& v) { return v.is_string(); }
bool is_level(const OrderedJson& v) { return v.is_number() && v.get<double>() >= 0 && v.get<double>() <= 1; }

std::function<bool(const OrderedJson&)> one_of(std::set<std::string> values) {
  return [values](const OrderedJson& v) { return v.is_string() && values.contains(v.get<std::string>()); };
}

std::function<bool(const OrderedJson&)> object_with(std::vector<std::string> keys) {
  return [keys](const OrderedJson& v) {
    if (!v.is_object()) return false;
    for (const auto& key : keys) {
      if (!v.contains(key)) return false;
    }
    return true;
  };
}

struct SentEvent {
  std::function<bool(const OrderedJson&)> shape;
  std::string shape_text;  // for the failure message
};

// Every event the native side sends, with the payload as the pages read it.
const std::map<std::string, SentEvent>& sent_events() {
  static const std::map<std::string, SentEvent> table{
      {"audio-level", {is_level, "number 0 to 1"}},
      {"auth-complete",
       {object_with({"accessToken", "refreshToken", "user"}), "{accessToken, refreshToken, user}"}},
      {"auth-error", {is_text, "text"}},
      {"command-error", {is_text, "text"}},
      {"command-instruction", {is_text, "text"}},
      {"command-partial", {is_text, "text"}},
      {"command-result", {object_with({"before", "after", "session_id"}), "{before, after, session_id}"}},
      {"command-selection", {object_with({"selectedText"}), "{selectedText}"}},
      {"command-state", {one_of({"idle", "copying", "recording", "processing"}), "command state"}},
      {"complexity-score",
       {object_with({"score", "would_route_llm", "reasons", "turns"}),
        "{score, would_route_llm, reasons, turns}"}},
      {"connection-status", {[](const OrderedJson& v) { return v.is_boolean(); }, "boolean"}},
      {"dictation-complete",
       {object_with({"aborted",
                     "text",
                     "wordCount",
                     "duration",
                     "sessionId",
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
                     "micName",
                     "micType",
                     "sampleRate",
                     "vocabCorrections",
                     "complexityScore",
                     "formatRoute",
                     "formatReasons",
                     "pasteKeys"}),
        "the session's figures"}},
      {"dictation-error", {is_text, "text"}},
      {"dictation-notice", {is_text, "text"}},
      {"dictation-state", {one_of({"idle", "starting", "recording", "processing"}), "dictation state"}},
      {"effective-mic", {object_with({"name", "mic_type", "overridden"}), "{name, mic_type, overridden}"}},
      {"format-result",
       {[](const OrderedJson& v) {
          return object_with({"source", "score", "hadCandidates"})(v) ||
                 object_with({"source", "reason", "error"})(v);
        },
        "{source, score, hadCandidates} or {source, reason, error}"}},
      {"hotkey-error", {is_text, "text"}},
      {"jwt-expired", {[](const OrderedJson& v) { return v.is_null(); }, "none"}},
      {"jwt-refreshed", {is_text, "text"}},
      {"mic-check-level", {is_level, "number 0 to 1"}},
      {"mic-check-state",
       {object_with({"state", "device_name", "message", "detected_audio"}),
        "{state, device_name, message, detected_audio}"}},
      {"navigate", {one_of({"login", "settings"}), "view name"}},
      {"permission-status",
       {object_with({"mic", "accessibility", "platform"}), "{mic, accessibility, platform}"}},
      {"pulse-hover", {object_with({"hovering"}), "{hovering}"}},
      {"pulse-interactive-sync", {object_with({"interactive"}), "{interactive}"}},
      {"session-latency",
       {object_with({"totalMs", "stopToFeMs", "feToFinalMs", "pipelineMs", "injectDurationMs"}),
        "{totalMs, stopToFeMs, feToFinalMs, pipelineMs, injectDurationMs}"}},
      {"style-active", {object_with({"appName", "icon", "preset"}), "{appName, icon, preset}"}},
      {"transcript-final",
       {[](const OrderedJson& v) {
          return v.is_string() ||
                 (object_with({"text", "type"})(v) &&
                  one_of({"newline", "command", "symbol", "list", "punctuation"})(v.at("type")));
        },
        "text, or {text, type}"}},
      {"transcript-partial", {is_text, "text"}},
      {"update-available", {is_text, "text"}},
      {"update-install-failed", {is_text, "text"}},
      {"update-installing", {is_text, "text"}},
      {"usage-updated", {[](const OrderedJson& v) { return v.is_number(); }, "number"}},
      {"ambiguity-score",
       {object_with({"score", "candidateCount", "resolvedLocally", "unresolved"}),
        "{score, candidateCount, resolvedLocally, unresolved}"}},
  };
  return table;
}

// Events without a scenario here, each with its own on the virtual clock elsewhere: the update
// installation's (a failed install at launch, tests/update/update_check_test.cpp: both payloads
// the version or the message, as text) and the hands-free silence notice (90 s of silence, the
// level meter's suite).
const std::set<std::string> not_in_these_scenarios{"update-install-failed", "update-installing",
                                                   "dictation-notice"};

// The program's setup step on the headless shell, with the global shortcuts working or failing.
struct SetupScenario : quillo::test::SetupTest {
  using SetupTest::SetUp;
  using SetupTest::TearDown;
  void TestBody() override {}
  std::vector<platform::fake::EmittedEvent> events_of_launch(bool shortcuts_fail) {
    LaunchOptions options;
    if (shortcuts_fail) options.shell.failures = {{"global_shortcut", "shortcut service unavailable"}};
    const Launch run = launch(options);
    EXPECT_TRUE(run.result.has_value());
    WholeDictationRig::wait_until([&] { return !run.shell->events().empty(); });
    return run.shell->events();
  }
};

// A whole Vaver Avor on the command-mode desk: the selection, the spoken instruction, the rewrite.
struct VaverAvorScenario : command_mode::test::CommandTest {
  void TestBody() override {}
};

class EventTable : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_key_stores_for_testing(std::make_shared<const platform::KeyStores>(
        std::vector<std::shared_ptr<platform::KeyStore>>{std::make_shared<platform::fake::FakeKeyStore>()}));
  }
  void TearDown() override { platform::set_key_stores_for_testing(nullptr); }

  // Every event of the rig so far, into `seen`.
  static void collect(WholeDictationRig& rig, std::multimap<std::string, std::string>& seen) {
    for (const auto& e : rig.shell().events()) seen.emplace(e.event, e.payload);
  }
  static bool idles_at_least(WholeDictationRig& rig, std::size_t n) {
    const auto idles = rig.payloads("dictation-state");
    return static_cast<std::size_t>(std::count(idles.begin(), idles.end(), "\"idle\"")) >= n;
  }
};

TEST_F(EventTable, EverySentEventHasAScenarioAndThePayloadShapeThePagesRead) {
  ASSERT_EQ(sent_events().size(), 35u);
  std::multimap<std::string, std::string> seen;

  {
    // A dictation into an application with a writing style, whose text the web service corrects.
    WholeDictationRig rig;
    rig.state().account.set_writing_styles(
        {account::WritingStyle{.id = 1, .app_name = "Editor", .app_matchers = {"editor"}, .icon = "pen"}});
    rig.web().script("POST", "/dictation/process", Answer::json(200, R"({"result":"Corrected."})"));
    rig.speech().set_script(dictation_script("First we mix. Second we bake. Here's my plan"));
    rig.press();
    ASSERT_TRUE(WholeDictationRig::wait_until(
        [&] { return rig.state().dictation.dictation_state().is_recording(); }));
    ASSERT_TRUE(rig.speak());
    rig.release();
    ASSERT_TRUE(WholeDictationRig::wait_until([&] { return idles_at_least(rig, 2); }));
    ASSERT_TRUE(WholeDictationRig::wait_until([&] { return !rig.payloads("usage-updated").empty(); }));

    // The page commands that send events, and the microphone check.
    ASSERT_TRUE(
        rig.shell().invoke("emit_fake_update", json::parse_strict_ordered(R"({"version":"9.9.9"})").value()));
    ASSERT_TRUE(rig.shell().invoke("start_mic_check", OrderedJson::object()));
    ASSERT_TRUE(WholeDictationRig::wait_until([&] { return !rig.payloads("mic-check-level").empty(); }));
    ASSERT_TRUE(rig.shell().invoke("stop_mic_check", OrderedJson::object()));
    ASSERT_TRUE(WholeDictationRig::wait_until([&] { return rig.payloads("mic-check-state").size() >= 2; }));

    // The browser sign-in's link, signed out: exchanged, then an exchange that gets no answer.
    rig.state().account.mark_auth_ready();
    rig.web().script("POST", "/auth/desktop/exchange",
                     std::vector<Answer>{
                         Answer::json(200, R"({"accessToken":"at","refreshToken":"rt","user":{"id":"u1"}})"),
                         Answer::close_without_answer()});
    for (const char* awaited : {"auth-complete", "auth-error"}) {
      rig.state().account.replace_jwt(std::nullopt, app::SpeechTokenCache::keep);
      ASSERT_TRUE(account::add_pending_sign_in("st-table").has_value());
      rig.runtime().block_on(
          account::handle_deep_link(rig.app(), "quillovoice://auth/callback?code=c1&state=st-table"));
      ASSERT_FALSE(rig.payloads(awaited).empty()) << awaited;
    }

    // The web service's reachability poll, which reports a change.
    auto poll = rig.runtime().spawn(app::connection_status_task(rig.app()));
    ASSERT_TRUE(WholeDictationRig::wait_until([&] { return !rig.payloads("connection-status").empty(); }));
    poll.abort();
    (void)poll.wait();
    collect(rig, seen);
  }
  {
    VaverAvorScenario scenario;
    scenario.rt = std::make_shared<runtime::Runtime>();
    scenario.SetUp();
    auto host = std::make_shared<platform::fake::ScriptedAudioHost>();
    quillo::test::add_desk_audio(*host);
    platform::set_audio_host(host);
    quillo::test::SpeechDouble speech;
    speech.set_script(quillo::test::SpeechScript()
                          .send_text(turn_message("make", false, false))
                          .send_text(turn_message("Make it formal.", true, true))
                          .wait_for_text("Terminate")
                          .close(1000));
    quillo::test::WebDouble web;
    web.script("POST", "/stt/token", Answer::json(200, command_mode::test::token_answer(speech.url(), "t")));
    web.script("POST", "/command", Answer::json(200, R"({"result":"X"})"));
    scenario.use_api(web.base_url(), "jwt-table");
    command_mode::set_command_services(scenario.recording_services());
    scenario.desk.selections = {std::string("sel")};
    const auto said = [&](std::string_view line) {
      return WholeDictationRig::wait_until([&] {
        const auto lines = scenario.events();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      });
    };
    ASSERT_TRUE(scenario.rt->block_on(command_mode::start_command_mode(scenario.app())).has_value());
    ASSERT_TRUE(said("command-instruction \"Make it formal.\""));
    command_mode::stop_command_recording(scenario.app());
    ASSERT_TRUE(said("command-state \"idle\""));
    // A selection over the limit ends the next one before it records.
    scenario.desk.selections = {std::string(10001, 'a')};
    ASSERT_TRUE(scenario.rt->block_on(command_mode::start_command_mode(scenario.app())).has_value());
    ASSERT_TRUE(said("command-error \"Selected text too long \u2014 10,000 character limit\""));
    for (const auto& e : scenario.shell->events()) seen.emplace(e.event, e.payload);
    platform::set_audio_host(nullptr);
    scenario.TearDown();
  }
  {
    // The speech token refused: the access token renewed once (and refused again), then the
    // renewal refused too, which signs the user out; a hotkey press then asks for the login view.
    WholeDictationRig rig;
    ASSERT_TRUE(account::store_refresh_token("rt-table").has_value());
    rig.web().script("POST", "/stt/token", Answer::json(401, R"({"error":"Token expired"})"));
    rig.web().script("POST", "/auth/refresh",
                     std::vector<Answer>{Answer::json(200, R"({"accessToken":"jwt-renewed"})"),
                                         Answer::json(401, R"({"error":"revoked"})")});
    for (const char* awaited : {"jwt-refreshed", "jwt-expired"}) {
      const std::size_t errors = rig.payloads("dictation-error").size();
      rig.press();
      ASSERT_TRUE(WholeDictationRig::wait_until([&] { return !rig.payloads(awaited).empty(); })) << awaited;
      // The key is held until the refused token ends the session: a release before would stop
      // the token request instead.
      ASSERT_TRUE(WholeDictationRig::wait_until([&] {
        return rig.payloads("dictation-error").size() > errors;
      })) << awaited;
      rig.release();
      ASSERT_TRUE(WholeDictationRig::wait_until([&] { return rig.is_idle(); }));
    }
    ASSERT_FALSE(rig.state().account.signed_in());
    rig.press();
    rig.release();
    ASSERT_TRUE(WholeDictationRig::wait_until([&] { return !rig.payloads("navigate").empty(); }));
    collect(rig, seen);
  }
  {
    // The hands-free toggle creates the Vezov window and tells its page that it takes mouse input.
    WholeDictationRig rig;
    ASSERT_TRUE(rig.app()->window("quillo-bar")->close());
    rig.shell().run_main_thread_work();
    rig.speech().set_script(dictation_script("Fine."));
    ASSERT_TRUE(rig.shell().invoke("toggle_dictation_cmd", OrderedJson::object()));
    ASSERT_TRUE(WholeDictationRig::wait_until(
        [&] { return rig.state().dictation.dictation_state().is_recording(); }));
    // The pointer over its pill: the hover monitor tells the page.
    const auto bar = rig.app()->window("quillo-bar");
    ASSERT_TRUE(bar);
    const auto place = bar->position();
    ASSERT_TRUE(place.has_value());
    rig.foreground().set_cursor_position(static_cast<std::int32_t>(place->x + 60),
                                         static_cast<std::int32_t>(place->y + 67));
    vezov::pulse_hover_pass(rig.app(), [] { return std::optional<DictationTarget>{}; });
    ASSERT_FALSE(rig.payloads("pulse-hover").empty());
    ASSERT_TRUE(rig.speak());
    ASSERT_TRUE(rig.shell().invoke("toggle_dictation_cmd", OrderedJson::object()));
    ASSERT_TRUE(WholeDictationRig::wait_until([&] { return idles_at_least(rig, 2); }));
    collect(rig, seen);
  }

  {
    SetupScenario setup;
    setup.SetUp();
    for (const bool shortcuts_fail : {false, true}) {
      for (const auto& e : setup.events_of_launch(shortcuts_fail)) seen.emplace(e.event, e.payload);
    }
    setup.TearDown();
  }

  for (const auto& [name, event] : sent_events()) {
    const auto [first, last] = seen.equal_range(name);
    if (not_in_these_scenarios.contains(name)) {
      continue;
    }
    ASSERT_NE(first, last) << name << " was never sent";
    for (auto it = first; it != last; ++it) {
      const auto payload = json::parse_strict_ordered(it->second);
      ASSERT_TRUE(payload.has_value()) << name << ": " << it->second;
      EXPECT_TRUE(event.shape(*payload))
          << name << " sent " << it->second << ", the pages read " << event.shape_text;
    }
  }
  // Nothing beyond the table reaches the pages.
  for (const auto& [name, payload] : seen)
    EXPECT_TRUE(sent_events().contains(name)) << name << ": " << payload;
  EXPECT_EQ(seen.count("navigate"), 1u);
  EXPECT_EQ(seen.find("navigate")->second, "\"login\"");
}

}  // namespace
}  // namespace quillo::dictation::test
