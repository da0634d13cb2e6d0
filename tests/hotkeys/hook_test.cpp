/*
 * Drives a HookEngine with scripted key events on a fake keyboard hook and checks which events are
 * swallowed, which binding callbacks run, in what order and on which thread. Keys go in through
 * the fake hook, which answers pass or swallow; a modifier-only chord is pressed only after 50 ms
 * of virtual time, moved on by hand through the fake delayed calls. Callbacks come from several
 * threads, so the fixture's record of them is kept under a mutex. Later tests use real threads to
 * check locking, blocking and races between confirmation and cancellation.
 */
#include "hotkeys/hook.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "platform/fake/keyboard_hook.hpp"
#include "platform/shell.hpp"
#include "runtime/thread_rules.hpp"
#include "support/eventually.hpp"

namespace quillo::hotkeys {
namespace {

using namespace std::chrono_literals;
using platform::HookDecision;
namespace vk = platform::vk;

using test::eventually;

// The names usable in scripts. The table tests also walk this map to let go of keys between rows,
// so a key held by a script has to be listed here.
const std::map<std::string, std::uint16_t> key_names{
    {"lctrl", vk::left_control}, {"rctrl", vk::right_control}, {"lshift", vk::left_shift},
    {"rshift", vk::right_shift}, {"lalt", vk::left_alt},       {"lwin", vk::left_win},
    {"space", vk::space},        {"enter", vk::enter},         {"s", vk::letter('s')},
    {"k", vk::letter('k')},      {"j", vk::letter('j')},       {"v", vk::letter('v')},
};

// One engine on a simulated hook and virtual confirmation time. Callbacks record
// "<name> press@<thread>" where the thread is "hook" or "confirm" (any other thread).
class HookEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The install happens on a thread of its own, so the tests may feed keys only after the wait
    // below.
    engine_->start_keyboard_hook();
    // The loop runs (after the install and its log line).
    ASSERT_TRUE(eventually([&] { return hook_->hook_thread() != std::thread::id(); }));
    ASSERT_TRUE(engine_->hook_installed());
  }

  // The name is captured by value because the callbacks outlive this call.
  void bind(const std::string& name, std::string_view shortcut) {
    engine_->register_win_hotkey_binding(
        shortcut, [this, name] { record(name + " press"); }, [this, name] { record(name + " release"); });
  }

  // advance() is called from the test's thread in most scripts, yet the rows expect "@confirm", so
  // a confirmation run directly on the caller would show up as "@test" and fail.
  void record(const std::string& what) {
    const bool on_hook = std::this_thread::get_id() == hook_->hook_thread();
    const bool on_test = std::this_thread::get_id() == test_thread_;
    std::lock_guard lock(mutex_);
    calls_.push_back(what + (on_hook ? "@hook" : on_test ? "@test" : "@confirm"));
  }
  // Returns a copy, so the caller can compare it after the lock is gone while other threads may
  // still record.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Runs a script: "+name" key down, "-name" key up, a number advances virtual time by that many
  // ms. Answers the decision of every fed event, 'p' (pass) or 's' (swallow).
  std::string run(std::string_view script, bool injected = false) {
    std::istringstream in{std::string(script)};
    std::string decisions;
    for (std::string step; in >> step;) {
      if (step[0] == '+' || step[0] == '-') {
        const HookDecision d = hook_->feed({key_names.at(step.substr(1)), step[0] == '+', injected});
        decisions += d == HookDecision::pass ? 'p' : 's';
      } else {
        // The tests read calls() straight after a script, so a confirmation that has come due must
        // have run by the time advance returns.
        delayed_->advance(std::chrono::milliseconds(std::stoi(step)));
      }
    }
    return decisions;
  }

  const std::thread::id test_thread_ = std::this_thread::get_id();
  std::shared_ptr<platform::fake::FakeKeyboardHook> hook_ =
      std::make_shared<platform::fake::FakeKeyboardHook>();
  std::shared_ptr<platform::fake::VirtualDelayedCalls> delayed_ =
      std::make_shared<platform::fake::VirtualDelayedCalls>();
  // Members are initialized in the order of declaration, so the engine has to stand below the hook
  // and the delayed calls it is made from.
  std::shared_ptr<HookEngine> engine_ = HookEngine::create(hook_, delayed_);
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// decisions holds one letter per key event of the script, in order; time steps have none.
struct ScriptCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> bindings;  // name, shortcut
  const char* script;
  const char* decisions;
  std::vector<std::string> calls;
};

TEST_F(HookEngineTest, BindingStatesFollowTheScriptedKeys) {
  // A chord has no key of its own. It passes its modifiers on to other programs, which is why the
  // chord rows expect only 'p', while a matching key binding takes its key away from them.
  const std::vector<std::pair<std::string, std::string>> chord{{"chord", "ctrl+shift"}};
  const std::vector<std::pair<std::string, std::string>> space{{"key", "control+alt+Space"}};
  // A chord is confirmed after 50 ms, released when a modifier goes up or another key comes down,
  // and then suppressed until a modifier goes up. In the row with +s: press at 50 ms, release at
  // the first +s, nothing at the second, -lshift lifts the suppression, and +lshift with 50 ms
  // more presses again. In the row with KeyK: +k releases the chord and presses the key, -lshift
  // releases the key and goes no further, so the chord stays suppressed and the last 60 ms give no
  // press.
  const std::vector<ScriptCase> cases{
      {"chord held 50 ms presses on a confirmation thread, breaking it releases on the hook",
       chord,
       "+lctrl +lshift 50 -lshift -lctrl",
       "pppp",
       {"chord press@confirm", "chord release@hook"}},
      {"chord held 49 ms gives nothing yet", chord, "+lctrl +lshift 49", "pp", {}},
      {"the 50th ms confirms", chord, "+lctrl +lshift 49 1", "pp", {"chord press@confirm"}},
      {"let go at 30 ms gives nothing, also after 50", chord, "+lctrl +lshift 30 -lshift 20 60", "ppp", {}},
      {"another key releases the chord at its key-down and passes; no new press until a modifier goes up",
       chord,
       "+lctrl +lshift 50 +s -s 60 +s -s 60 -lshift 60 +lshift 50",
       "pppppppp",
       {"chord press@confirm", "chord release@hook", "chord press@confirm"}},
      {"another key during the 50 ms cancels and suppresses",
       chord,
       "+lctrl +lshift 20 +s -s 60 +lshift 60",
       "ppppp",
       {}},
      {"right Ctrl counts as Ctrl",
       chord,
       "+rctrl +lshift 50 -rctrl",
       "ppp",
       {"chord press@confirm", "chord release@hook"}},
      {"with both Ctrl keys down, letting go of one is Ctrl up",
       chord,
       "+lctrl +rctrl +lshift 50 -rctrl",
       "pppp",
       {"chord press@confirm", "chord release@hook"}},
      {"Ctrl+Shift does not match while Alt is held", chord, "+lalt +lctrl +lshift 60", "ppp", {}},
      {"Alt during a confirmed press releases and suppresses it",
       chord,
       "+lctrl +lshift 50 +lalt -lalt 60 -lshift +lshift 50",
       "pppppp",
       {"chord press@confirm", "chord release@hook", "chord press@confirm"}},
      {"a key binding swallows down and up; auto-repeat presses once",
       space,
       "+lctrl +lalt +space +space +space +space +space +space -space -lalt -lctrl",
       "ppssssssspp",
       {"key press@hook", "key release@hook"}},
      {"an extra modifier does not match and the key passes",
       space,
       "+lctrl +lalt +lshift +space -space",
       "ppppp",
       {}},
      {"a modifier up while the key is held releases at that modifier; the key stays swallowed to its up",
       space,
       "+lctrl +lalt +space -lalt +space +space -space -lctrl",
       "ppspsssp",
       {"key press@hook", "key release@hook"}},
      {"the modifiers up first: the key's auto-repeat and key-up are swallowed, nothing fires again",
       space,
       "+lctrl +lalt +space -lalt -lctrl +space +space -space +space -space",
       "ppsppssspp",
       {"key press@hook", "key release@hook"}},
      {"a key-up without a press that fired releases nothing and passes",
       space,
       "+lctrl +lalt -space",
       "ppp",
       {}},
      {"the key down before its modifiers: its key-up with them releases nothing and passes",
       space,
       "+space +lctrl +lalt -space -lalt -lctrl",
       "pppppp",
       {}},
      {"after a modifier up released it, the key's up with the modifiers back releases nothing",
       space,
       "+lctrl +lalt +space -lalt +lalt -space",
       "ppspps",
       {"key press@hook", "key release@hook"}},
      {"a released key binding ends the modifier event before the chords are looked at",
       {{"chord", "ctrl+shift"}, {"key", "shift+control+KeyK"}},
       "+lctrl +lshift 50 +k -lshift +lshift 60",
       "ppspp",
       {"chord press@confirm", "chord release@hook", "key press@hook", "key release@hook"}},
      {"a win chord reads either Windows key",
       {{"chord", "alt+win"}},
       "+lalt +lwin 50 -lwin",
       "ppp",
       {"chord press@confirm", "chord release@hook"}},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows may end with a chord pressed or pending, so the old bindings go before the new ones are
    // added.
    engine_->clear_win_hotkey_bindings();
    for (const auto& [name, shortcut] : c.bindings) bind(name, shortcut);
    // Some scripts end with keys still down, such as "+lctrl +lshift 49". Their states would
    // otherwise count as held modifiers in the next row.
    for (const auto& [name, code] : key_names) hook_->set_key_state(code, false);
    {
      std::lock_guard lock(mutex_);
      calls_.clear();
    }
    EXPECT_EQ(run(c.script), c.decisions);
    EXPECT_EQ(calls(), c.calls);
    delayed_->advance(1s);  // nothing left over for the next row
  }
}

TEST_F(HookEngineTest, InjectedKeysAndAPausedHookPassUntouched) {
  bind("chord", "ctrl+shift");
  bind("key", "control+alt+Space");
  // The 60 ms after the chord and at the end exceed the 50 ms, so a confirmation armed by mistake
  // would come due within the script and show in calls().
  const char* script = "+lctrl +lshift 60 -lshift +lalt +space -space -lalt -lctrl 60";
  EXPECT_EQ(run(script, /*injected=*/true), "pppppppp");
  (void)engine_->pause_hook();
  EXPECT_EQ(run(script), "pppppppp");
  EXPECT_EQ(delayed_->pending(), 0u);
  EXPECT_TRUE(calls().empty());

  // The bindings were left as they were: both serve again once the pause ends.
  (void)engine_->resume_hook();
  // After eight passes for the same script, now the +space and -space, fifth and sixth of the
  // events, are swallowed.
  EXPECT_EQ(run(script), "ppppsspp");
  EXPECT_EQ(calls(), (std::vector<std::string>{"chord press@confirm", "chord release@hook", "key press@hook",
                                               "key release@hook"}));
}

TEST_F(HookEngineTest, OurOwnKeyUpOfATakenKeyLiftsIt) {
  // The paste of Ctrl+Alt+V sends its own V while the user still holds the chord; the user's
  // V may then never come up. The next press of the chord fires again.
  bind("key", "control+alt+KeyV");
  EXPECT_EQ(run("+lctrl +lalt +v"), "pps");
  // The injected events pass, yet the key-up must still clear the mark that V is taken.
  EXPECT_EQ(run("+v -v", /*injected=*/true), "pp");
  // With the mark still set, the new +v would be taken for auto-repeat: swallowed as well, but
  // without a press. The decisions would look alike, so it is the second "key press@hook" below
  // that tells the difference.
  EXPECT_EQ(run("-lalt -lctrl +lctrl +lalt +v -v"), "ppppss");
  EXPECT_EQ(calls(), (std::vector<std::string>{"key press@hook", "key release@hook", "key press@hook",
                                               "key release@hook"}));
}

TEST_F(HookEngineTest, TheObserverSeesOtherKeyDownsWithTheStatesTheHookRead) {
  std::vector<std::string> seen;
  // The observer is told of key-downs of non-modifier keys, with the modifiers held at that
  // moment. Any call from another thread would add " off-hook" to the text and fail the
  // comparison.
  engine_->set_key_observer([&](std::uint16_t key, bool ctrl, bool shift, bool alt, bool win) {
    const bool on_hook = std::this_thread::get_id() == hook_->hook_thread();
    seen.push_back(fmt::format("{:#x} {}{}{}{}{}", key, ctrl ? "C" : "", shift ? "S" : "", alt ? "A" : "",
                               win ? "W" : "", on_hook ? "" : " off-hook"));
  });
  EXPECT_EQ(run("+lctrl +j -j +lshift +enter -enter -lshift -lctrl +enter -enter"), "pppppppppp");
  // Ten events give three entries: J with Ctrl, Enter with Ctrl and Shift, Enter with none. The
  // last one ends in a space because the format puts it before the empty modifier letters.
  EXPECT_EQ(seen, (std::vector<std::string>{"0x4a C", "0xd CS", "0xd "}));

  // While the slot is held elsewhere the observer is skipped, the key passes, the hook does not wait.
  seen.clear();
  {
    // The hook has to try the slot and give up. If it waited, this would deadlock, as this thread
    // holds the slot while it waits for the hook's decision.
    auto held = engine_->lock_key_observer();
    EXPECT_EQ(run("+enter -enter"), "pp");
  }
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(run("+enter"), "p");
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(HookEngineTest, ACallbackThatThrowsIsLoggedAndTheEventGoesOn) {
  log::Capture logged;
  engine_->register_win_hotkey_binding(
      "control+alt+Space", [] { throw std::runtime_error("boom"); }, [this] { record("release"); });
  // The failed press still counts as a press: Space is swallowed down and up, and the release
  // callback runs.
  EXPECT_EQ(run("+lctrl +lalt +space -space"), "ppss");
  EXPECT_EQ(calls(), std::vector<std::string>{"release@hook"});
  EXPECT_EQ(logged.count("Hotkey callback failed: boom"), 1u);
}

// A callback runs with no binding lock held: while a press's callback still runs, another thread
// replaces the bindings (as a hotkey change does) without waiting for it.
TEST_F(HookEngineTest, CallbacksRunWithNoBindingLockHeld) {
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  std::atomic<bool> running{false};
  engine_->register_win_hotkey_binding(
      "control+alt+Space",
      [&] {
        running = true;
        std::unique_lock lock(gate_mutex);
        // The time limit lets the test end with a failure, not hang, if the gate is never opened.
        gate.wait_for(lock, 30s, [&] { return open; });
      },
      [] {});
  // Feeding the key returns only after the press callback does, so it needs a thread of its own
  // while the test goes on.
  std::thread press([&] { run("+lctrl +lalt +space"); });
  ASSERT_TRUE(eventually([&] { return running.load(); }));
  std::atomic<bool> changed{false};
  std::thread change([&] {
    engine_->clear_win_hotkey_bindings();
    bind("k", "ctrl+k");
    changed = true;
  });
  // An expectation rather than an assertion: the gate must still be opened and both threads
  // joined, since destroying a joinable std::thread ends the process.
  EXPECT_TRUE(eventually([&] { return changed.load(); })) << "the change waited for the callback";
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
  press.join();
  change.join();
  // Clearing the bindings dropped the mark on the held Space, so its key-up passes. Ctrl has been
  // down since the first script, and the new ctrl+k binding therefore swallows both events of K.
  EXPECT_EQ(run("-space -lalt +k -k -lctrl"), "ppssp");
  EXPECT_EQ(calls(), (std::vector<std::string>{"k press@hook", "k release@hook"}));
}

// The hook's thread and the confirmations' must not wait: a callback making a call that may wait
// fails there.
TEST_F(HookEngineTest, ACallThatMayWaitFailsOnTheHookAndConfirmationThreads) {
  if (!runtime::thread_checks_enabled()) GTEST_SKIP() << "this build does not check the rule";
  // The child process of a death test starts the test anew in this style. A plain fork would copy
  // only the calling thread and leave the hook's thread behind.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A broken rule has to end the process, or EXPECT_DEATH would have nothing to observe.
  runtime::set_thread_rule_fault(runtime::ThreadRuleFault::abort);
  const auto wait = [] { runtime::assert_may_block("vezov::primary_monitor"); };
  engine_->register_win_hotkey_binding("control+alt+Space", wait, [] {});
  engine_->register_win_hotkey_binding("ctrl+shift", wait, [] {});
  // The script runs in the child process, so the keys it holds down are not held here when the
  // second one starts.
  EXPECT_DEATH(run("+lctrl +lalt +space"),
               "vezov::primary_monitor may block and was called on the keyboard hook thread");
  EXPECT_DEATH(run("+lctrl +lshift 60"), "was called on the hotkey confirmation thread");
}

TEST_F(HookEngineTest, AConfirmationThreadThatCannotStartGivesNoPress) {
  log::Capture logged;
  bind("chord", "ctrl+shift");
  // The fake now refuses to start the delayed confirmation, so the 60 ms below must pass without a
  // press.
  delayed_->fail_starts(true);
  EXPECT_EQ(run("+lctrl +lshift 60"), "pp");
  delayed_->fail_starts(false);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(logged.count_containing("confirmation thread"), 1u);
  // The chord is not stuck: letting go and pressing again works.
  run("-lshift +lshift 50");
  // Exactly one entry: letting go of Shift gives no release, because the failed confirmation never
  // became a press.
  EXPECT_EQ(calls(), std::vector<std::string>{"chord press@confirm"});
}

struct KeyCase {
  const char* shortcut;
  std::vector<std::string> held;
  std::uint16_t code;
};

// Each row expects the bound code to be swallowed and the codes next to it to pass. For digit5,
// 0x35, the neighbours are 0x34 and 0x36.
TEST_F(HookEngineTest, RegistrationBindsTheKeyCodeWithItsModifiers) {
  const std::vector<KeyCase> cases{
      {"control+alt+super+Enter", {"lctrl", "lalt", "lwin"}, 13},
      {"ctrl+keyv", {"lctrl"}, 0x56},
      {"ctrl+digit5", {"lctrl"}, 0x35},
      {"ctrl+F1", {"lctrl"}, 0x70},
      {"ctrl+F24", {"lctrl"}, 0x87},
      {"ctrl+delete", {"lctrl"}, 0x2E},
      {"ctrl+backspace", {"lctrl"}, 0x08},
      {"shift+control+ArrowUp", {"lctrl", "lshift"}, 0x26},
      {"ctrl+,", {"lctrl"}, 0xBC},
      {"ctrl+Comma", {"lctrl"}, 0xBC},
      {"ctrl+NumpadAdd", {"lctrl"}, 0x6B},
      {"ctrl+Home", {"lctrl"}, 0x24},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.shortcut);
    engine_->clear_win_hotkey_bindings();
    bind("key", c.shortcut);
    for (const auto& [name, code] : key_names) hook_->set_key_state(code, false);
    {
      std::lock_guard lock(mutex_);
      calls_.clear();
    }
    // No events are fed for these modifiers, only their states are set, so the match depends on
    // what the engine reads from the hook at the key-down and not on earlier events.
    for (const std::string& m : c.held) hook_->set_key_state(key_names.at(m), true);
    // The neighbour codes pass; Delete binds Delete, not Backspace.
    std::vector<std::uint16_t> others{std::uint16_t(c.code - 1), std::uint16_t(c.code + 1)};
    if (c.code == 0x2E) others.push_back(0x08);
    for (std::uint16_t other : others) {
      EXPECT_EQ(hook_->key_down(other), HookDecision::pass) << other;
      hook_->key_up(other);
    }
    // The one recorded press also shows that none of the neighbour codes fired the binding.
    EXPECT_EQ(hook_->key_down(c.code), HookDecision::swallow);
    EXPECT_EQ(calls(), std::vector<std::string>{"key press@hook"});
  }
  EXPECT_EQ(virtual_key_code("delete"), 0x2E);
  EXPECT_EQ(virtual_key_code("backspace"), 0x08);
}

// The names come from the parser's own list, so a name added there fails this test until it has a
// key code or is excepted here.
TEST(VirtualKeyCode, EveryCodeNameOfTheShortcutParserHasACode) {
  for (const std::string& name : platform::shortcut_code_names()) {
    if (name == "NumpadEnter" || name == "NumpadEqual") {
      EXPECT_FALSE(virtual_key_code(name).has_value()) << name;
    } else {
      EXPECT_TRUE(virtual_key_code(name).has_value()) << name;
    }
  }
  // A punctuation character maps like its name, never to its ASCII code.
  for (const auto& [character, name] : std::vector<std::pair<std::string, std::string>>{{",", "Comma"},
                                                                                        {".", "Period"},
                                                                                        {"/", "Slash"},
                                                                                        {";", "Semicolon"},
                                                                                        {"'", "Quote"},
                                                                                        {"[", "BracketLeft"},
                                                                                        {"]", "BracketRight"},
                                                                                        {"\\", "Backslash"},
                                                                                        {"-", "Minus"},
                                                                                        {"=", "Equal"},
                                                                                        {"`", "Backquote"}}) {
    EXPECT_EQ(virtual_key_code(character), virtual_key_code(name)) << character;
    // For the comma the code is 0xBC, while its ASCII value is 0x2C.
    EXPECT_NE(virtual_key_code(character), std::optional<std::uint16_t>(character[0])) << character;
  }
  // F0 and F25 lie just outside F1 to F24, and "key" and "digitx" have a known prefix without a
  // valid rest.
  for (const char* unknown : {"", "Foo", "F0", "F25", "key", "digitx", "NumpadEnter"}) {
    EXPECT_FALSE(virtual_key_code(unknown).has_value()) << unknown;
  }
}

TEST_F(HookEngineTest, ShortcutsOutsideTheTableRegisterNothing) {
  log::Capture logged;
  // This text parses, as it has modifiers and a key, and fails only at the lookup of the key code.
  // That case is worth a warning.
  bind("foo", "ctrl+alt+Foo");
  const auto records = logged.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::warn);
  EXPECT_EQ(records[0].target, "quillovoice_lib::win_hotkey::inner");
  EXPECT_EQ(records[0].message, "Unknown key for win_hotkey: Foo");

  logged.clear();
  // These two do not parse at all and are dropped without a log line.
  bind("bare", "a");
  bind("empty", "");
  EXPECT_TRUE(logged.records().empty());
  // Nothing of the three fires: every key passes.
  EXPECT_EQ(run("+lctrl +lalt +k -k -lalt -lctrl 60"), "pppppp");
  EXPECT_TRUE(calls().empty());
}

TEST_F(HookEngineTest, OfTwoBindingsOfOneChordTheFirstServesIt) {
  bind("first chord", "ctrl+shift");
  bind("second chord", "ctrl+shift");
  bind("first key", "control+alt+Space");
  // The same shortcut as the one before in another spelling, so the engine has to compare what was
  // parsed, not the texts.
  bind("second key", "ctrl+alt+space");
  run("+lctrl +lshift 50 -lshift +lalt +space -space");
  EXPECT_EQ(calls(), (std::vector<std::string>{"first chord press@confirm", "first chord release@hook",
                                               "first key press@hook", "first key release@hook"}));
}

TEST_F(HookEngineTest, ASecondStartStartsNoThread) {
  engine_->start_keyboard_hook();
  engine_->start_keyboard_hook();
  // SetUp has already started the hook, so the two calls above are the second and third start.
  EXPECT_EQ(hook_->install_count(), 1);
}

// Builds its own engine instead of using the fixture, whose SetUp insists on an installed hook.
TEST(HookEngineInstall, AFailingInstallLogsOnceAndNothingEverFires) {
  log::Capture logged;
  auto hook = std::make_shared<platform::fake::FakeKeyboardHook>();
  auto delayed = std::make_shared<platform::fake::VirtualDelayedCalls>();
  hook->fail_install("Access is denied.");
  auto engine = HookEngine::create(hook, delayed);
  int fired = 0;
  engine->register_win_hotkey_binding(
      "ctrl+shift", [&] { ++fired; }, [&] { ++fired; });
  engine->register_win_hotkey_binding(
      "control+alt+Space", [&] { ++fired; }, [&] { ++fired; });
  engine->start_keyboard_hook();
  // The install fails on another thread, so the log line has to be waited for.
  ASSERT_TRUE(eventually([&] { return logged.count("SetWindowsHookExW failed") == 1; }));
  // A failed install is not tried again: the install count stays 1 and no second line is logged.
  engine->start_keyboard_hook();
  for (std::uint16_t code : {vk::left_control, vk::left_shift, vk::left_alt, vk::space}) {
    EXPECT_EQ(hook->key_down(code), HookDecision::pass);
  }
  // Ctrl and Shift are down and 100 ms is twice the confirmation time, so a chord that was armed
  // would fire here.
  delayed->advance(100ms);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(hook->install_count(), 1);
  EXPECT_FALSE(engine->hook_installed());
  const auto records = logged.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::error);
  EXPECT_EQ(records[0].target, "quillovoice_lib::win_hotkey::inner");
}

// Registration and clearing on one thread, events on the hook thread and confirmations on others,
// all at once: the sanitizer build checks the locking. A callback decided on one thread may be
// called on another that is calling the due callbacks already, so it can run after the hold
// that decided it has ended: the order of the calls is what is checked. A release always follows
// a press it belongs to (never two releases in a row, never one first), there are no more presses
// than holds, and holds are confirmed meanwhile (the count is not 0).
TEST_F(HookEngineTest, RegistrationEventsAndConfirmationsRunConcurrently) {
  constexpr int holds = 600;
  std::mutex calls_mutex;
  std::string calls;  // 'P' per press, 'R' per release, in the order they were called
  const auto record = [&](char call) {
    std::lock_guard lock(calls_mutex);
    calls.push_back(call);
  };
  std::atomic<int> presses{0};
  std::atomic<bool> done{false};
  std::thread registrar([&] {
    // Replacing the bindings about every millisecond makes a clear fall into all stages of a hold:
    // before the confirmation, after the press and during the release.
    while (!done) {
      engine_->clear_win_hotkey_bindings();
      engine_->register_win_hotkey_binding(
          "ctrl+shift",
          [&] {
            ++presses;
            record('P');
          },
          [&] { record('R'); });
      engine_->register_win_hotkey_binding(
          "control+alt+Space", [] {}, [] {});
      std::this_thread::sleep_for(1ms);
    }
  });
  // Steps of 25 ms mean that a chord needs two of them to be confirmed, which leaves room for a
  // break in between.
  std::thread confirmer([&] {
    while (!done) delayed_->advance(25ms);
  });
  // Holds the chord until a press came (or a short while passed), then breaks it.
  int hold = 0;
  // The wait is bounded in real time because a press may never come: the registrar can clear the
  // binding while the chord is held.
  const auto hold_chord = [&](std::string_view down, std::string_view up) {
    const int before = presses.load();
    run(down);
    const auto until = std::chrono::steady_clock::now() + 5ms;
    while (presses == before && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    run(up);
    ++hold;
  };
  while (hold < holds) {
    // The two scripts belong together: the first ends with Ctrl still down, which the second
    // relies on when it adds only Shift, and the second lets go of both.
    hold_chord("+lctrl +lshift", "-lshift +lalt +space -space -lalt");
    hold_chord("+lshift", "-lshift -lctrl");
  }
  // Both threads loop until this is set, so it has to come before the joins.
  done = true;
  registrar.join();
  confirmer.join();
  // Runs whatever is still pending. With the other threads joined, calls can be read below without
  // its lock.
  delayed_->advance(1s);
  // Two presses in a row are accepted, since the registrar can clear a pressed binding before its
  // release. "PRPPR" passes; "PRR" fails at index 2.
  bool outstanding_press = false;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] == 'R') {
      EXPECT_TRUE(outstanding_press) << "release without its press at call " << i;
      outstanding_press = false;
    } else {
      outstanding_press = true;
    }
  }
  EXPECT_LE(presses.load(), holds);
  EXPECT_GT(presses.load(), 0);
}

// Of two pending presses of one chord whose confirmations come due together, only the current
// one fires; a confirmation racing another key's cancellation gives at most one press, and
// then its release.
TEST_F(HookEngineTest, TwoPressesRacingOneConfirmationGiveAtMostOnePress) {
  std::atomic<int> presses{0};
  std::atomic<int> releases{0};
  engine_->register_win_hotkey_binding(
      "ctrl+shift", [&] { ++presses; }, [&] { ++releases; });
  // The first hold comes due at 50 ms and the second, begun at 10 ms, at 60 ms. The step of 60
  // reaches 70 ms, so both are due in one advance, and the broken first one must not count.
  run("+lctrl +lshift 10 -lshift +lshift 60 -lshift -lctrl");
  EXPECT_EQ(presses.load(), 1);
  for (int i = 0; i < 100; ++i) {
    presses = 0;
    releases = 0;
    run("+lctrl +lshift");
    // The confirmation comes due on this thread while the script below feeds S, so either may win.
    // If the confirmation does, S releases the press; if S does, the chord is cancelled.
    std::thread confirmation([&] { delayed_->advance(50ms); });
    run("+s -s");
    confirmation.join();
    // Time beyond the 50 ms, with both modifiers still held: a cancelled chord must not fire late.
    delayed_->advance(60ms);
    EXPECT_LE(presses.load(), 1) << i;
    // Holds for both outcomes of the race, 0 and 0 or 1 and 1; a press left without its release
    // would break it.
    EXPECT_EQ(presses.load(), releases.load()) << i;
    // Letting go lifts the suppression caused by S, so the next round can arm the chord again.
    run("-lshift -lctrl");
  }
}

}  // namespace
}  // namespace quillo::hotkeys
