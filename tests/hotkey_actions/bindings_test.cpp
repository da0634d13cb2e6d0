/*
 * Drives the hotkey bindings with simulated key events and checks which keys are held back, which
 * services are called, and which events and log lines follow. A dictation press makes a
 * reservation with a token; the start runs as a task and must claim that token, so a release in
 * between can cancel it. Key results are therefore compared at once, while starts and pastes are
 * awaited with eventually.
 */
#include "hotkey_actions/bindings.hpp"

#include "dictation/dictation.hpp"
#include "fixture.hpp"
#include "log/log.hpp"
#include "platform/desktop.hpp"
#include "platform/fake/scripted_audio.hpp"
#include "platform/shell.hpp"
#include "support/dictation_fixture.hpp"
#include "support/hotkey_fixture.hpp"

namespace quillo::test {
namespace {

using json::OrderedJson;

// The starts behave like the engine's as far as the hotkeys see them: a dictation start claims
// its reservation through the engine (refused when cancelled, taken or replaced), and is refused
// while a dictation is active.
class HotkeyBindingsTest : public HotkeyActionsTest {
 protected:
  // The fakes are handed over by install_services, so a test that changes services_ afterwards
  // must call it again. The start fake reads gate_ and start_error_ through the captured fixture
  // when it runs, so setting those before a press is enough.
  void SetUp() override {
    HotkeyActionsTest::SetUp();
    services_.start_dictation = [this](platform::AppHandle, std::optional<std::uint64_t> token,
                                       bool) -> runtime::Task<hotkey_actions::StartResult> {
      // The local copy keeps the receiver alive while the task is suspended, even if the test
      // resets gate_. The wait comes before the claim, which leaves room for a release to cancel
      // the reservation first.
      if (auto gate = gate_) co_await gate->wait();
      if (start_error_) co_return std::unexpected(*start_error_);
      if (dictation::take_push_to_talk_reservation(*state_, *token) != dictation::ReservationTake::taken) {
        record(fmt::format("start refused token={}", *token));
        co_return hotkey_actions::StartResult{};
      }
      // The idle check and the change to starting share one with call; split in two, another start
      // could slip in between them.
      const bool was_idle = quillo::test::dictation_fixture(*state_).dictation_state.with([](auto& s) {
        if (!s.is_idle()) return false;
        s = dictation::DictationState::starting();
        return true;
      });
      record(fmt::format("{} token={}", was_idle ? "started" : "start refused", *token));
      co_return hotkey_actions::StartResult{};
    };
    services_.stop_recording = [this](const platform::AppHandle& app) {
      record("stop_recording");
      dictation::stop_recording(app);
    };
    install_services();
  }

  // The prefix "start" counts attempts, both "started" and "start refused", while "started" counts
  // just those that went through.
  std::size_t count_calls(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& c : calls()) n += c.starts_with(prefix);
    return n;
  }

  std::shared_ptr<platform::fake::FakeWindow> sim_window(std::string_view label) {
    return std::dynamic_pointer_cast<platform::fake::FakeWindow>(shell_->window(label));
  }

  std::optional<std::string> start_error_;
  std::shared_ptr<runtime::SignalReceiver> gate_;  // a start waits for it when set
};

// A desktop whose monitors wait while its GTK thread is busy, as the GTK backend's do (they give
// up after 2 s there with "the desktop did not answer"; here the test frees it, or 20 s pass).
class BusyGtkDesktop final : public platform::Desktop {
 public:
  std::expected<std::vector<platform::Monitor>, std::string> monitors() override {
    std::unique_lock lock(mutex_);
    // wait_for gives up the mutex while it waits, so free and answers can still take it. The
    // counter rises after the wait, on success and on timeout alike, so 0 means that no monitors
    // call has finished yet.
    const bool freed = changed_.wait_for(lock, std::chrono::seconds(20), [&] { return !busy_; });
    ++answers_;
    if (!freed) return std::unexpected(std::string("the desktop did not answer"));
    return simulated_.monitors();
  }
  bool light_theme() override { return false; }
  void free() {
    std::lock_guard lock(mutex_);
    busy_ = false;
    changed_.notify_all();
  }
  int answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool busy_ = true;
  int answers_ = 0;
  platform::SimulatedDesktop simulated_;
};

// A hands-free press while the Vezov window is hidden and the GTK thread busy: the press returns
// at once, a hotkey change made meanwhile is not held up, and the window shows once the GTK
// thread is free.
TEST_F(HotkeyBindingsTest, AHandsFreePressNeverWaitsForABusyGtkThread) {
  log::Capture logged;
  auto host = std::make_shared<platform::fake::ScriptedAudioHost>();
  platform::fake::ScriptedDevice mic;
  mic.name = "Mic";
  mic.configs = {platform::InputConfigRange{1, 16000, 16000, platform::SampleFormat::i16}};
  host->set_default_input(host->add_device(mic));
  platform::set_audio_host(host);
  auto desktop = std::make_shared<BusyGtkDesktop>();
  platform::set_desktop(desktop);
  services_.toggle_dictation = dictation::toggle_dictation;
  install_services();
  ASSERT_TRUE(shell_->window("quillo-bar")->hide());

  // One letter comes back per key event: "p" for a key passed on, "s" for one held back. Space is
  // held back on both its press and its release, and the modifiers around it pass.
  EXPECT_EQ(keys("+lctrl +lalt +space -space -lalt -lctrl"), "ppsspp");
  EXPECT_EQ(desktop->answers(), 0) << "the press waited for the desktop";
  const OrderedJson change{{"which", "paste"}, {"shortcutStr", "ctrl+alt+b"}};
  EXPECT_EQ(shell_->invoke("change_hotkey", change), platform::InvokeResult{OrderedJson(nullptr)});
  EXPECT_EQ(desktop->answers(), 0);
  EXPECT_FALSE(sim_window("quillo-bar")->state().visible);

  // Until this call the desktop has given no answer, so the checks above show that the press and
  // the hotkey change went ahead without one.
  desktop->free();
  EXPECT_TRUE(eventually([&] { return sim_window("quillo-bar")->state().visible; }));
  EXPECT_EQ(logged.count_containing("Monitor error"), 0u);
  // The start comes after the window (its session ends: the web service cannot be reached).
  EXPECT_TRUE(eventually([&] { return logged.count_containing("Recording started") == 1u; }));
  EXPECT_TRUE(eventually([&] { return state_->dictation.dictation_state().is_idle(); }));
  platform::set_desktop(nullptr);
  platform::set_audio_host(nullptr);
}

TEST_F(HotkeyBindingsTest, SignedOutPressesBringTheSignInForward) {
  // With no token, the press turns into a navigate event and leaves neither a pressed flag nor a
  // reservation, so a later press finds nothing stale.
  state_->account.replace_jwt(std::nullopt, app::SpeechTokenCache::keep);
  ASSERT_TRUE(shell_->window("main")->hide());
  EXPECT_EQ(keys("+lctrl +lshift 60"), "pp");
  EXPECT_FALSE(sim_window("quillo-bar")->state().visible);
  EXPECT_TRUE(sim_window("main")->state().visible);
  EXPECT_TRUE(sim_window("main")->state().focused);
  EXPECT_EQ(events_named("navigate"), std::vector<std::string>{R"("login")"});
  EXPECT_FALSE(state_->hotkeys.is_pressed(hotkeys::HeldAction::dictation));
  EXPECT_FALSE(state_->dictation.push_to_talk_reservation().has_value());
  // A release does not check sign-in.
  keys("-lshift -lctrl");
  EXPECT_EQ(calls(), std::vector<std::string>{"stop_recording"});

  // The paste the same, without a dictation-error.
  quillo::test::dictation_fixture(*state_).last_result.set("text");
  // The V is held back even though nothing is pasted. last_result is set beforehand so that the
  // missing paste is due to the sign-in check and not to a lack of text.
  EXPECT_EQ(keys("+lctrl +lalt +v -v -lalt -lctrl"), "ppsspp");
  EXPECT_EQ(events_named("navigate").size(), 2u);
  EXPECT_TRUE(events_named("dictation-error").empty());
  ASSERT_TRUE(press_work_done());  // a paste the press started would be recorded by now
  EXPECT_EQ(calls(), std::vector<std::string>{"stop_recording"});
}

TEST_F(HotkeyBindingsTest, StaleStateIsResetBeforeAFreshStart) {
  log::Capture logged;
  // A recording whose release was lost.
  quillo::test::dictation_fixture(*state_).dictation_state.set(dictation::DictationState::recording("old"));
  // The receiving end stays in scope as stopped, so it outlives the press. The reset has to take
  // the sender out of the state, which has_recording_stop confirms below.
  auto [stop, stopped] = runtime::stop_signal();
  quillo::test::dictation_fixture(*state_).recording_stop.set(std::move(stop));
  keys("+lctrl +lshift 60");
  ASSERT_TRUE(eventually([&] { return count_calls("start") == 1; }));
  EXPECT_EQ(logged.count("Forcing dictation reset: stale Windows hotkey press"), 1u);
  EXPECT_EQ(calls(), std::vector<std::string>{"started token=1"});
  EXPECT_FALSE(state_->dictation.has_recording_stop());
  keys("-lshift -lctrl");

  // Only the pressed flag left set while idle.
  quillo::test::dictation_fixture(*state_).dictation_state.set(dictation::DictationState::idle());
  // The other mismatch: the state is idle but the flag is set. It is cleared under a log line of
  // its own, and the press goes on to start with the next token, 2.
  state_->hotkeys.mark_pressed(hotkeys::HeldAction::dictation);
  keys("+lctrl +lshift 60");
  ASSERT_TRUE(eventually([&] { return count_calls("start") == 2; }));
  EXPECT_EQ(logged.count("Windows dictation hotkey flag was stuck while idle, resetting"), 1u);
  EXPECT_EQ(calls().back(), "started token=2");
}

// Two presses at once leave one dictation: either the exchange lets only one start, or the later
// press finds the earlier one's start and resets it before its own.
TEST_F(HotkeyBindingsTest, TwoRacingPressesLeaveOneDictation) {
  // Every start in flight holds a copy of the handle: back at this count, every start has ended.
  const long resting_uses = shell_.use_count();
  for (int i = 0; i < 50; ++i) {
    quillo::test::dictation_fixture(*state_).dictation_state.set(dictation::DictationState::idle());
    state_->hotkeys.clear_pressed(hotkeys::HeldAction::dictation);
    {
      std::lock_guard lock(mutex_);
      calls_.clear();
    }
    log::Capture logged;
    std::thread other([&] { hotkey_actions::on_dictation_hotkey_press(shell_); });
    hotkey_actions::on_dictation_hotkey_press(shell_);
    other.join();
    // A recorded start is not enough, since a second one may still be on its way. The round is
    // settled once no reservation is left and no task holds the handle.
    ASSERT_TRUE(eventually([&] {
      return count_calls("start") >= 1 && !state_->dictation.push_to_talk_reservation() &&
             shell_.use_count() == resting_uses;
    })) << i;
    const std::size_t resets = logged.count("Forcing dictation reset: stale Windows hotkey press");
    // With no reset, one press starts and the count is 1. With one reset, the earlier start was
    // thrown away and the later press made its own, so the count is 2.
    EXPECT_EQ(count_calls("started"), resets + 1) << i;
    EXPECT_FALSE(state_->dictation.dictation_state().is_idle());
  }
}

TEST_F(HotkeyBindingsTest, AStaleVaverAvorIsResetBeforeItsStart) {
  log::Capture logged;
  quillo::test::command_fixture(*state_).command_state.set(command_mode::CommandState::recording);
  // Read before the press so that the reset shows as a step of exactly 1; the refused start that
  // follows must not add another.
  const std::uint64_t generation = state_->command.command_session_seq();
  EXPECT_EQ(keys("+lctrl +lalt +lwin +enter"), "ppps");
  const auto records = logged.records();
  const auto reset = std::find_if(records.begin(), records.end(), [](const log::Record& r) {
    return r.message == "Forcing Vaver Avor reset: stale Windows hotkey press";
  });
  ASSERT_NE(reset, records.end());
  EXPECT_EQ(reset->target, "quillovoice_lib::command");
  EXPECT_EQ(state_->command.command_session_seq(), generation + 1);
  EXPECT_EQ(events_named("command-state"), std::vector<std::string>{R"("idle")"});
  ASSERT_TRUE(eventually([&] { return events_named("command-error").size() == 1; }));
  EXPECT_EQ(logged.count("Command mode failed: Vaver Avor start refused"), 1u);
  keys("-enter");
  EXPECT_FALSE(state_->hotkeys.is_pressed(hotkeys::HeldAction::command));
}

TEST_F(HotkeyBindingsTest, AReleaseBeforeTheStartClaimsCancelsIt) {
  auto [open, gate] = runtime::signal();
  gate_ = std::make_shared<runtime::SignalReceiver>(std::move(gate));
  keys("+lctrl +lshift 60 -lshift");
  // Checked while the gate still holds the start, since its claim may clear the reservation.
  // Releasing one key of the chord is enough to cancel, and cancelling marks the reservation
  // instead of removing it.
  EXPECT_TRUE(state_->dictation.push_to_talk_reservation()->canceled);
  std::move(open).send({});
  ASSERT_TRUE(eventually([&] { return count_calls("start") == 1; }));
  EXPECT_EQ(calls(), (std::vector<std::string>{"stop_recording", "start refused token=1"}));
  keys("-lctrl");

  // Without the gate the next start runs straight on to start_error_, whose text is sent as a JSON
  // string, hence the inner quotes.
  gate_.reset();
  start_error_ = "Already recording";
  log::Capture logged;
  keys("+lctrl +lshift 60");
  ASSERT_TRUE(eventually([&] { return events_named("dictation-error").size() == 1; }));
  EXPECT_EQ(events_named("dictation-error")[0], R"("Already recording")");
  EXPECT_EQ(logged.count("Dictation start failed: Already recording"), 1u);
}

TEST_F(HotkeyBindingsTest, PasteRunsOffTheHookThreadAndItsKeysPassAsInjected) {
  EXPECT_EQ(keys("+lctrl +lalt +v -v"), "ppss");
  EXPECT_EQ(events_named("dictation-error"),
            std::vector<std::string>{R"("No previous dictation or command result to paste")"});
  keys("-lalt -lctrl");

  std::vector<platform::HookDecision> paste_keys;
  std::thread::id paste_thread;
  // Stands in for the real paste: it sends Ctrl+V back through the hook, marked as injected by the
  // true argument, while the physical chord is still down. Taken for the user's own keys, the V
  // could be held back and would not reach the target.
  services_.inject_text_inner = [&](std::string_view text) -> hotkey_actions::StartResult {
    paste_thread = std::this_thread::get_id();
    for (std::uint16_t key : {vk::control, vk::letter('v')}) paste_keys.push_back(hook_->key_down(key, true));
    for (std::uint16_t key : {vk::letter('v'), vk::control}) paste_keys.push_back(hook_->key_up(key, true));
    record(fmt::format("inject {}", text));
    return {};
  };
  install_services();
  quillo::test::dictation_fixture(*state_).last_result.set("earlier text");
  EXPECT_EQ(keys("+lctrl +lalt +v"), "pps");
  // record is the last step of the fake that touches shared data, so once the call is seen,
  // paste_thread and paste_keys are complete and can be read here.
  ASSERT_TRUE(eventually([&] { return count_calls("inject") == 1; }));
  EXPECT_EQ(calls(), std::vector<std::string>{"inject earlier text"});
  EXPECT_NE(paste_thread, hook_->hook_thread());
  EXPECT_EQ(paste_keys, std::vector<platform::HookDecision>(4, platform::HookDecision::pass));
  keys("-v -lalt -lctrl");

  log::Capture logged;
  services_.inject_text_inner = [](std::string_view) -> hotkey_actions::StartResult {
    return std::unexpected(std::string("Failed to set clipboard: busy"));
  };
  install_services();
  keys("+lctrl +lalt +v -v -lalt -lctrl");
  ASSERT_TRUE(eventually([&] { return events_named("dictation-error").size() == 2; }));
  EXPECT_EQ(events_named("dictation-error")[1], R"("Paste failed: Failed to set clipboard: busy")");
  EXPECT_EQ(logged.count("Paste last dictation failed: Failed to set clipboard: busy"), 1u);
}

struct SubmitCase {
  const char* process;
  std::uint16_t key;
  bool ctrl, shift;
  bool clears;
};

// Enter and Ctrl+J count as a submit, but not with Shift, and the process name must match a
// terminal in exact case: "WindowsTerminal" clears nothing.
TEST_F(HotkeyBindingsTest, TerminalSubmitEndsThePreviousInjection) {
  const auto observer = hotkey_actions::observe_terminal_submit(shell_);
  const std::vector<SubmitCase> cases{
      {"windowsterminal", vk::enter, false, false, true},
      {"wt", vk::enter, false, false, true},
      {"pwsh", vk::enter, false, false, true},
      {"cmd", vk::letter('j'), true, false, true},
      {"powershell", vk::enter, false, true, false},
      {"wt", vk::letter('j'), true, true, false},
      {"WindowsTerminal", vk::enter, false, false, false},
      {"code", vk::enter, false, false, false},
      {"xterm", vk::enter, false, false, true},
      {"xfce4-terminal", vk::letter('j'), true, false, true},
      {"gnome-terminal-server", vk::enter, false, false, true},
      {"xfce4-terminal", vk::enter, false, true, false},
      {"mousepad", vk::enter, false, false, false},
  };
  for (const SubmitCase& c : cases) {
    SCOPED_TRACE(std::string(c.process) + " " + std::to_string(c.key));
    // Both values are stored anew for each row; otherwise a row that clears them would leave the
    // next one with nothing to keep.
    quillo::test::dictation_fixture(*state_).last_injection.set(
        std::make_pair(std::string(c.process), runtime::Clock::now()));
    quillo::test::dictation_fixture(*state_).last_injected_text.set(
        std::make_pair(std::string("ls"), std::string(c.process)));
    observer(c.key, c.ctrl, c.shift, false, false);
    EXPECT_EQ(!state_->dictation.last_injection().has_value(), c.clears);
    EXPECT_EQ(!state_->dictation.last_injected_text().has_value(), c.clears);
  }
}

TEST_F(HotkeyBindingsTest, ReRegistrationLogsTheFourStringsAndSkipsFnActions) {
  log::Capture logged;
  test::change_bindings(state_->hotkeys, [](hotkeys::HotkeyBindings& b) {
    b.fn_bindings = {{"paste", "fn+v"}};
  });
  // An action listed in fn_bindings still shows its shortcut in the log line but gets no key chord
  // from this registration.
  hotkey_actions::reregister_win_hotkey_bindings(shell_);
  EXPECT_EQ(logged.count("win_hotkey bindings re-registered (dict=ctrl+shift, cmd=control+alt+super+Enter, "
                         "hf=control+alt+Space, paste=fn+v)"),
            1u);
  quillo::test::dictation_fixture(*state_).last_result.set("text");
  // All six keys pass because Ctrl+Alt+V is no longer bound once paste is an fn action. The stored
  // result means that a paste, had one run, would have had text to inject and would appear in
  // calls().
  EXPECT_EQ(keys("+lctrl +lalt +v -v -lalt -lctrl"), "pppppp");
  EXPECT_EQ(keys("+lctrl +lalt +space -space -lalt -lctrl"), "ppsspp");
  EXPECT_EQ(calls(), std::vector<std::string>{"toggle_dictation"});
}

}  // namespace
}  // namespace quillo::test
