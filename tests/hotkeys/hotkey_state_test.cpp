/*
 * Checks that the hotkey state can be read while another thread replaces its bindings, and that
 * its pressed flags report what they were before each call. Readers take a whole set through one
 * pointer, so a replacement shows up as a different set and never alters one already held. The
 * pressed flags are tested separately, with no bindings set.
 */
#include "hotkeys/hotkey_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "hotkeys/config.hpp"
#include "support/eventually.hpp"

namespace quillo {
namespace {

hotkeys::HotkeyBindings bindings_of(const char* dictation, const char* command, const char* handsfree,
                                    const char* paste) {
  return hotkeys::split_hotkey_config({dictation, command, handsfree, paste});
}

// A reader on another thread sees either the set before a change or the set after it, never the
// members of one beside the members of the other.
TEST(HotkeyStateTest, AChangeSeenFromAnotherThreadIsAllOldOrAllNew) {
  const hotkeys::HotkeyBindings before =
      bindings_of("ctrl+shift", "ctrl+super+alt+enter", "ctrl+alt+space", "ctrl+alt+v");
  const hotkeys::HotkeyBindings after = bindings_of("fn+space", "ctrl+alt+k", "", "shift+alt");
  ASSERT_NE(before, after);
  hotkeys::HotkeyState state(before);

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<long> reads{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto seen = state.bindings();
        if (*seen != before && *seen != after) torn.fetch_add(1);
        const std::string dictation = state.current_string("dictation");
        // This second read may already see a newer set than the one in seen, so it is checked
        // against both dictation strings and not against seen.
        if (dictation != "ctrl+shift" && dictation != "fn+space") torn.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  // Even rounds write after and odd rounds write before. The last round, 19999, is odd, which is
  // why the state must end on before.
  for (int round = 0; round < 20000; ++round) state.replace_bindings(round % 2 == 0 ? after : before);
  // Let the readers look at least a little after the writer is done.
  EXPECT_TRUE(quillo::test::eventually([&] { return reads.load() >= 1000; }));
  // Must precede the clear: destroying a jthread joins it, and the readers loop until done is
  // true. Once they are joined, torn can no longer change.
  done = true;
  readers.clear();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(*state.bindings(), before);
}

TEST(HotkeyStateTest, AReaderKeepsTheValueItReadWhileTheBindingsChange) {
  hotkeys::HotkeyState state(
      bindings_of("ctrl+shift", "ctrl+super+alt+enter", "ctrl+alt+space", "ctrl+alt+v"));
  const auto held = state.bindings();
  state.replace_bindings(bindings_of("ctrl+shift", "ctrl+alt+k", "", ""));
  // Strings come back in normal form: ctrl+super+alt+enter was given, and the modifiers return
  // reordered, with the key under its code name.
  EXPECT_EQ(held->current_string("command"), "control+alt+super+Enter");
  EXPECT_EQ(held->current_string("paste"), "control+alt+KeyV");
  EXPECT_EQ(state.current_string("command"), "control+alt+KeyK");
  EXPECT_EQ(state.current_string("paste"), "");
}

TEST(HotkeyStateTest, PressedFlagsAnswerWhatTheyWere) {
  hotkeys::HotkeyState state(hotkeys::HotkeyBindings{});
  using hotkeys::HeldAction;
  EXPECT_FALSE(state.mark_pressed(HeldAction::dictation));
  EXPECT_TRUE(state.mark_pressed(HeldAction::dictation));
  EXPECT_FALSE(state.is_pressed(HeldAction::command));
  EXPECT_TRUE(state.take_pressed(HeldAction::dictation));
  EXPECT_FALSE(state.take_pressed(HeldAction::dictation));
  state.mark_pressed(HeldAction::dictation);
  state.mark_pressed(HeldAction::command);
  state.release_all();
  EXPECT_FALSE(state.is_pressed(HeldAction::dictation));
  EXPECT_FALSE(state.is_pressed(HeldAction::command));
}

}  // namespace
}  // namespace quillo
