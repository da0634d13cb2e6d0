/*
 * Checks three ways a hotkey reaches an action, the Fn layer, the global shortcuts and the hook,
 * together with the audio capture that can be opened ahead of a dictation. A test edits the shared
 * bindings, and register_hotkey_handlers then hands the Fn ones over; the presses end in services
 * whose fakes write strings into the call list. Changed services count only after
 * install_services. Starts run as tasks and have to be waited for, while stops are recorded before
 * the release call returns.
 */
#include "hotkey_actions/fn_and_global.hpp"

#include <algorithm>

#include "app/audio_commands.hpp"
#include "audio/audio.hpp"
#include "fixture.hpp"
#include "log/log.hpp"
#include "platform/fake/scripted_audio.hpp"
#include "platform/shell.hpp"
#include "support/dictation_fixture.hpp"
#include "support/hotkey_fixture.hpp"

namespace quillo::test {
namespace {

using platform::FnBinding;

class FnAndGlobalTest : public HotkeyActionsTest {
 protected:
  // The base SetUp fills services_ with its own set, so these two fakes can only be added after it
  // and must then be installed again.
  void SetUp() override {
    HotkeyActionsTest::SetUp();
    services_.stop_recording = [this](const platform::AppHandle&) { record("stop_recording"); };
    services_.stop_command_recording = [this](const platform::AppHandle&) {
      record("stop_command_recording");
    };
    install_services();
  }
  // Matches on the start of the entry because some carry arguments, as in start_dictation token=1
  // hands_free=false. calls() returns a copy made under the lock, so this may be polled while a
  // task is still recording.
  std::size_t count_calls(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& c : calls()) n += c.starts_with(prefix);
    return n;
  }
};

TEST_F(FnAndGlobalTest, FnShortcutsParseToTheirMacCodes) {
  const auto key = [](std::string_view s) { return hotkey_actions::parse_fn_shortcut(s).value().key_code; };
  EXPECT_EQ(hotkey_actions::parse_fn_shortcut("FN+A")->kind, FnBinding::Kind::fn_with_key);
  // Zero is a real key code, that of A, so it cannot stand for a missing key.
  EXPECT_EQ(key("FN+A"), 0);
  EXPECT_EQ(key("fn+return"), 36);
  EXPECT_EQ(key("fn + up"), 126);
  EXPECT_EQ(key("fn+space"), 49);
  EXPECT_EQ(key("fn+f1"), 122);
  EXPECT_EQ(key("fn+delete"), key("fn+backspace"));
  EXPECT_EQ(hotkey_actions::parse_fn_shortcut("fn")->kind, FnBinding::Kind::fn_only);
  // Modifiers alone after fn give a third kind. Shift is written first here, yet the mask and the
  // left and right codes are those of ctrl.
  const auto chord = hotkey_actions::parse_fn_shortcut("fn+shift+ctrl");
  ASSERT_TRUE(chord);
  EXPECT_EQ(chord->kind, FnBinding::Kind::fn_with_modifiers);
  EXPECT_EQ(chord->modifier_mask, 0x40000u);  // ctrl decides
  EXPECT_EQ(chord->left_modifier, 59);
  EXPECT_EQ(chord->right_modifier, 62);
  EXPECT_EQ(hotkey_actions::parse_fn_shortcut("fn+cmd")->modifier_mask, 0x100000u);
  // fn has to come first, so ctrl+fn fails although fn+shift+ctrl is accepted, and a plus with
  // nothing after it is refused, not read as plain fn.
  for (const char* bad : {"fn+f13", "fn+win", "fn+x+y+win", "ctrl+fn", "fn+", "f"}) {
    EXPECT_FALSE(hotkey_actions::parse_fn_shortcut(bad).has_value()) << bad;
  }
}

TEST_F(FnAndGlobalTest, RegistrationHandsTheParsedBindingsToTheFnLayer) {
  log::Capture logged;
  hotkey_actions::register_hotkey_handlers(shell_, *state_);
  EXPECT_TRUE(logged.records().empty());

  test::change_bindings(state_->hotkeys, [](hotkeys::HotkeyBindings& b) {
    b.fn_bindings = {{"dictation", "fn+ctrl"}, {"paste", "fn+x+y+win"}};
  });
  // Dictation moves to fn+ctrl, so its default ctrl+shift entry is taken out, and the ctrl+shift
  // press at the end must start nothing.
  test::change_bindings(state_->hotkeys, [](hotkeys::HotkeyBindings& b) { b.modifier_only_bindings = {}; });
  hotkey_actions::register_hotkey_handlers(shell_, *state_);
  const auto records = logged.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::warn);
  EXPECT_EQ(records[0].message, "Failed to parse Fn shortcut for paste: fn+x+y+win");
  // The line names the configured actions, so paste appears although its shortcut was rejected
  // just before; the Fn layer itself receives dictation alone.
  EXPECT_EQ(records[1].message, R"(Fn bindings activated: ["dictation", "paste"])");
  ASSERT_EQ(fn_keys_->bindings().size(), 1u);
  EXPECT_EQ(fn_keys_->bindings()[0].action, "dictation");

  // The dictation chord reserves a start and runs it; its release stops.
  EXPECT_TRUE(fn_keys_->press("dictation"));
  ASSERT_TRUE(eventually([&] { return count_calls("start_dictation") == 1; }));
  EXPECT_EQ(calls()[0], "start_dictation token=1 hands_free=false");
  EXPECT_EQ(logged.count("Fn press fired: action=dictation"), 1u);
  EXPECT_TRUE(fn_keys_->release("dictation"));
  EXPECT_EQ(calls().back(), "stop_recording");

  // An Fn action gets no hook binding and shows its Fn string in the re-registration line.
  hotkey_actions::reregister_win_hotkey_bindings(shell_);
  EXPECT_EQ(logged.count("win_hotkey bindings re-registered (dict=fn+ctrl, cmd=control+alt+super+Enter, "
                         "hf=control+alt+Space, paste=fn+x+y+win)"),
            1u);
  // Held for 60 ms, longer than the 50 ms that fire a modifier-only chord in commands_test.cpp, so
  // the unchanged count below means no binding and not too short a hold.
  EXPECT_EQ(keys("+lctrl +lshift 60 -lshift -lctrl"), "pppp");
  EXPECT_EQ(count_calls("start_dictation"), 1u);
}

TEST_F(FnAndGlobalTest, TheFnCommandChordMarksARecordingDictationAborted) {
  test::change_bindings(state_->hotkeys, [](hotkeys::HotkeyBindings& b) {
    b.fn_bindings = {{"command", "fn+cmd"}};
  });
  hotkey_actions::register_hotkey_handlers(shell_, *state_);
  quillo::test::dictation_fixture(*state_).dictation_state.set(dictation::DictationState::recording("s1"));
  EXPECT_TRUE(fn_keys_->press("command"));
  ASSERT_TRUE(eventually([&] { return events_named("command-error").size() == 1; }));
  EXPECT_EQ(events_named("command-error")[0], R"("Vaver Avor start refused")");
  // The abort is only a mark with the session's id: it is there even though the command start was
  // refused, and no stop is called.
  EXPECT_TRUE(state_->dictation.abort_requested());
  EXPECT_EQ(state_->dictation.aborted_session_id(), "s1");
  // The recording itself goes on.
  EXPECT_EQ(state_->dictation.dictation_state(), dictation::DictationState::recording("s1"));
  EXPECT_EQ(count_calls("stop_recording"), 0u);
}

// The hook's and the global shortcut's command presses set command_hotkey_pressed, so their starts
// may read a release from it; an Fn press does not.
TEST_F(FnAndGlobalTest, OnlyTheFlagSettingCommandPressesStartFromTheHotkey) {
  services_.start_command_mode =
      [this](platform::AppHandle,
             command_mode::StartOptions options) -> runtime::Task<hotkey_actions::StartResult> {
    record(fmt::format("start_command_mode from_hotkey={}", options.from_hotkey));
    co_return hotkey_actions::StartResult{};
  };
  install_services();
  ASSERT_TRUE(shell_->init_global_shortcuts(hotkey_actions::on_global_shortcut));
  test::change_bindings(state_->hotkeys, [](hotkeys::HotkeyBindings& b) {
    b.fn_bindings = {{"command", "fn+cmd"}};
  });
  // This hands over the Fn chord and leaves the hook as SetUp bound it, so command can be fired
  // from all three sources in one test. reregister_win_hotkey_bindings would drop the hook's
  // command binding, since an Fn action gets none.
  hotkey_actions::register_hotkey_handlers(shell_, *state_);

  EXPECT_EQ(keys("+lctrl +lalt +lwin +enter"), "ppps");
  ASSERT_TRUE(eventually([&] { return count_calls("start_command_mode") == 1; }));
  keys("-enter -lwin -lalt -lctrl");
  shell_->shortcut_event(state_->hotkeys.bindings()->command_hotkey, platform::ShortcutState::pressed);
  // Waiting for each start before the next press fixes the order of the entries compared at the
  // end.
  ASSERT_TRUE(eventually([&] { return count_calls("start_command_mode") == 2; }));
  shell_->shortcut_event(state_->hotkeys.bindings()->command_hotkey, platform::ShortcutState::released);
  EXPECT_TRUE(fn_keys_->press("command"));
  ASSERT_TRUE(eventually([&] { return count_calls("start_command_mode") == 3; }));
  EXPECT_TRUE(fn_keys_->release("command"));

  std::vector<std::string> starts;
  for (const auto& c : calls())
    if (c.starts_with("start_command_mode")) starts.push_back(c);
  EXPECT_EQ(starts, (std::vector<std::string>{"start_command_mode from_hotkey=true",
                                              "start_command_mode from_hotkey=true",
                                              "start_command_mode from_hotkey=false"}));
}

TEST_F(FnAndGlobalTest, GlobalShortcutRoute) {
  ASSERT_TRUE(shell_->init_global_shortcuts(hotkey_actions::on_global_shortcut));
  const platform::Shortcut dictation = state_->hotkeys.bindings()->dictation_hotkey;
  const platform::Shortcut handsfree = *state_->hotkeys.bindings()->handsfree_hotkey;
  const platform::Shortcut unknown = platform::parse_shortcut("ctrl+alt+u").value();
  using platform::ShortcutState;

  // Hands-free has no sign-in check: signed out it toggles (which does nothing signed out) and
  // brings no window forward.
  state_->account.replace_jwt(std::nullopt, app::SpeechTokenCache::keep);
  // Hidden first, because a window brought forward could not be told from one that was visible all
  // along.
  ASSERT_TRUE(shell_->window("main")->hide());
  shell_->shortcut_event(handsfree, ShortcutState::pressed);
  EXPECT_EQ(calls(), std::vector<std::string>{"toggle_dictation"});
  EXPECT_TRUE(events_named("navigate").empty());
  EXPECT_FALSE(shell_->window("main")->is_visible().value());
  state_->account.replace_jwt("signed-in", app::SpeechTokenCache::keep);

  // An unknown release with the dictation flag set stops the recording.
  state_->hotkeys.mark_pressed(hotkeys::HeldAction::dictation);
  shell_->shortcut_event(unknown, ShortcutState::released);
  EXPECT_EQ(calls().back(), "stop_recording");
  EXPECT_FALSE(state_->hotkeys.is_pressed(hotkeys::HeldAction::dictation));
  // The first release cleared the flag, so the same unknown release now finds nothing held and the
  // count stays at one.
  shell_->shortcut_event(unknown, ShortcutState::released);
  EXPECT_EQ(count_calls("stop_recording"), 1u);

  // A second press while recording is ignored; while idle with the flag set it is logged and served.
  log::Capture logged;
  state_->hotkeys.mark_pressed(hotkeys::HeldAction::dictation);
  quillo::test::dictation_fixture(*state_).dictation_state.set(dictation::DictationState::recording("s1"));
  shell_->shortcut_event(dictation, ShortcutState::pressed);
  // Idle with the flag still set is what a lost release looks like. The press is then served, and
  // the total of one start below also shows that the press made while recording started nothing.
  quillo::test::dictation_fixture(*state_).dictation_state.set(dictation::DictationState::idle());
  shell_->shortcut_event(dictation, ShortcutState::pressed);
  ASSERT_TRUE(eventually([&] { return count_calls("start_dictation") == 1; }));
  EXPECT_EQ(logged.count("Dictation hotkey flag was stuck (missed Release event), resetting"), 1u);
  shell_->shortcut_event(dictation, ShortcutState::released);
  EXPECT_EQ(calls().back(), "stop_recording");
  EXPECT_FALSE(state_->hotkeys.is_pressed(hotkeys::HeldAction::dictation));
}

// A host whose device open runs a test step first (a cancel or a second pre-warm meanwhile).
class OpeningHost : public platform::fake::ScriptedAudioHost {
 public:
  std::function<void()> while_opening;
  std::expected<std::unique_ptr<platform::InputStream>, std::string> build_input_stream(
      const platform::AudioDevice& device, const platform::StreamConfig& config,
      platform::InputCallbacks callbacks) override {
    // exchange empties the member before the step runs, so the step runs once, and one that opens
    // a device itself would not start over without end.
    if (auto step = std::exchange(while_opening, nullptr)) step();
    return ScriptedAudioHost::build_input_stream(device, config, std::move(callbacks));
  }
};

class PrewarmTest : public FnAndGlobalTest {
 protected:
  void SetUp() override {
    FnAndGlobalTest::SetUp();
    platform::fake::ScriptedDevice mic;
    mic.name = "Mic";
    mic.configs = {platform::InputConfigRange{1, 16000, 16000, platform::SampleFormat::i16}};
    mic.default_config = platform::StreamConfig{1, 16000, platform::SampleFormat::i16};
    // 160 samples at 16000 Hz on one channel make 10 ms of sound.
    mic.buffers = {std::vector<std::int16_t>(160, 1)};
    host_->set_default_input(host_->add_device(mic));
    platform::set_audio_host(host_);
  }
  // The order matters: ending the captures needs the shell's run time, and the base TearDown
  // resets the shell, so it comes last.
  void TearDown() override {
    state_->captures.end_for_sign_out(shell_->runtime());  // a held record released
    platform::set_audio_host(nullptr);                     // the system's again, opened only if asked for
    FnAndGlobalTest::TearDown();
  }
  bool prewarm_held() { return state_->captures.prewarm_held(); }

  std::shared_ptr<OpeningHost> host_ = std::make_shared<OpeningHost>();
};

TEST_F(PrewarmTest, APrewarmKeepsTheOpenedCapture) {
  log::Capture logged;
  hotkey_actions::start_prewarm(shell_);
  EXPECT_EQ(logged.count(R"(Pre-warm audio started (16000Hz, device=Some("Mic")))"), 1u);
  EXPECT_TRUE(prewarm_held());
  // In progress covers only the opening. Once the capture is held the flag is down, and it is the
  // held capture that turns the second call away.
  EXPECT_FALSE(state_->captures.prewarm_in_progress());
  hotkey_actions::start_prewarm(shell_);  // one is held already
  EXPECT_EQ(host_->streams().size(), 1u);
}

TEST_F(PrewarmTest, ACancelWhileTheDeviceOpensDiscardsIt) {
  log::Capture logged;
  // Called from inside the device open, so the first pre-warm is still in progress when the second
  // call and the cancel arrive.
  host_->while_opening = [&] {
    hotkey_actions::start_prewarm(shell_);  // a second call while one opens does nothing
    state_->captures.cancel_prewarm(shell_->runtime());
  };
  hotkey_actions::start_prewarm(shell_);
  EXPECT_EQ(logged.count("Discarding canceled pre-warm audio"), 1u);
  EXPECT_EQ(logged.count_containing("Pre-warm audio started"), 0u);
  EXPECT_FALSE(prewarm_held());
  EXPECT_FALSE(state_->captures.prewarm_in_progress());
  // The cancel does not interrupt the open: one stream is still built, then stopped when the
  // finished open finds itself canceled.
  ASSERT_EQ(host_->streams().size(), 1u);
  EXPECT_TRUE(host_->streams()[0].stopped());
}

TEST_F(PrewarmTest, AFailingDeviceIsLoggedAndClearsTheFlag) {
  log::Capture logged;
  auto broken = std::make_shared<OpeningHost>();
  platform::fake::ScriptedDevice mic;
  mic.name = "Mic";
  mic.configs = {platform::InputConfigRange{1, 16000, 16000, platform::SampleFormat::i16}};
  mic.default_config = platform::StreamConfig{1, 16000, platform::SampleFormat::i16};
  mic.start_error = "device unplugged";
  broken->set_default_input(broken->add_device(mic));
  platform::set_audio_host(broken);
  hotkey_actions::start_prewarm(shell_);
  EXPECT_EQ(logged.count_containing("Pre-warm audio failed: "), 1u);
  EXPECT_FALSE(state_->captures.prewarm_in_progress());
  EXPECT_FALSE(prewarm_held());
  // Nothing opens while a dictation is active.
  platform::set_audio_host(host_);
  // Starting is enough to keep a pre-warm away, before any recording runs. host_ has no streams
  // yet, as the failed attempt used the other host, so an empty list proves that nothing was
  // opened.
  quillo::test::dictation_fixture(*state_).dictation_state.set(dictation::DictationState::starting());
  hotkey_actions::start_prewarm(shell_);
  EXPECT_TRUE(host_->streams().empty());
}

// The program's hands-free binding is the engine's toggle: a press brings up the Vezov window and
// records hands-free, the next press stops the recording.
TEST_F(PrewarmTest, TheHandsFreeShortcutTogglesTheEngine) {
  // Puts the program's own toggle in place of the recording fake, so the presses drive the real
  // dictation state.
  services_.toggle_dictation = hotkey_actions::default_hotkey_services().toggle_dictation;
  install_services();
  // The speech slot stays taken: the session waits for it, so the recording lasts.
  auto slot = state_->ws_semaphore->try_acquire();
  ASSERT_TRUE(shell_->init_global_shortcuts(hotkey_actions::on_global_shortcut));
  const platform::Shortcut handsfree = *state_->hotkeys.bindings()->handsfree_hotkey;
  ASSERT_TRUE(shell_->window("quillo-bar")->hide());

  shell_->shortcut_event(handsfree, platform::ShortcutState::pressed);
  // Shown from the blocking pool, before the start begins.
  ASSERT_TRUE(eventually([&] { return shell_->window("quillo-bar")->is_visible().value(); }));
  ASSERT_TRUE(eventually([&] { return state_->dictation.dictation_state().is_recording(); }));
  shell_->shortcut_event(handsfree, platform::ShortcutState::released);
  EXPECT_TRUE(state_->dictation.dictation_state().is_recording()) << "a release does not stop hands-free";

  shell_->shortcut_event(handsfree, platform::ShortcutState::pressed);
  // Checked without waiting: the second press has made the state idle by the time it returns,
  // though the session's own end comes later.
  EXPECT_TRUE(state_->dictation.dictation_state().is_idle());
  // The session that carries the recording on ends at the stop on a thread of its own: its "idle"
  // may come after the stop's "processing", or before it, and then the stop sends none.
  ASSERT_TRUE(eventually([&] {
    const auto now = events_named("dictation-state");
    return !now.empty() && now.back() == R"("idle")";
  }));
  const auto states = events_named("dictation-state");
  // Starting, recording and idle are the least there can be. With the optional processing it is
  // four, so only the first two places are compared exactly.
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(states.begin(), states.begin() + 2),
            (std::vector<std::string>{R"("starting")", R"("recording")"}));
  EXPECT_LE(std::count(states.begin(), states.end(), R"("processing")"), 1);
  ASSERT_EQ(host_->streams().size(), 1u);
  EXPECT_TRUE(eventually([&] { return host_->streams()[0].stopped(); })) << "on the blocking pool";
}

}  // namespace
}  // namespace quillo::test
