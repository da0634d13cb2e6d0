#pragma once
// The contracts of the clipboard, of the keyboard hook and of the key simulator: typed suites,
// instantiated for each backend with a driver that plays the other programs' and the person's
// side on it.
//   struct ClipboardDriver {
//     platform::Clipboard& clipboard();
//     void copy_elsewhere(const std::string& text);     // another program copies `text`
//     std::optional<std::string> paste_elsewhere();     // what another program would paste
//   };
//   struct HookDriver {
//     platform::KeyboardHook& hook();
//     void press(std::uint16_t vk, bool down);          // a person's key on the keyboard
//     // Whether `check` holds within a few seconds.
//     bool eventually(const std::function<bool()>& check);
//   };
//   struct KeysDriver {
//     platform::KeySimulator& keys();
//     std::string received();                           // the focused application's text (UTF-8)
//     void hold(VirtualKey key, bool down);             // a person's key on the keyboard
//     bool eventually(const std::function<bool()>& check);
//   };
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard.hpp"
#include "platform/keyboard_hook.hpp"
#include "platform/keys.hpp"

namespace quillo::platform::contract {

template <class Driver>
class ClipboardContract : public ::testing::Test {
 protected:
  std::unique_ptr<Driver> driver_ = std::make_unique<Driver>();
  Clipboard& clipboard() { return driver_->clipboard(); }
};

TYPED_TEST_SUITE_P(ClipboardContract);

TYPED_TEST_P(ClipboardContract, TextRoundTripsAndEveryWriteBumpsTheSequence) {
  Clipboard& clipboard = this->clipboard();
  ASSERT_TRUE(clipboard.clear().has_value());
  EXPECT_EQ(clipboard.get_text().value(), std::nullopt);
  const std::uint64_t first = clipboard.sequence_number();
  ASSERT_TRUE(clipboard.set_text("héllo\nwörld €").has_value());
  EXPECT_EQ(clipboard.get_text().value(), std::optional<std::string>("héllo\nwörld €"));
  const std::uint64_t second = clipboard.sequence_number();
  EXPECT_NE(second, first);
  ASSERT_TRUE(clipboard.set_text("héllo\nwörld €").has_value());  // the same text again is a new write
  const std::uint64_t third = clipboard.sequence_number();
  EXPECT_NE(third, second);
  EXPECT_EQ(clipboard.get_text().value(), std::optional<std::string>("héllo\nwörld €"));
  EXPECT_EQ(clipboard.sequence_number(), third);  // reads change nothing
  ASSERT_TRUE(clipboard.set_text("").has_value());
  EXPECT_EQ(clipboard.get_text().value(), std::optional<std::string>(""));
  const std::uint64_t before_clear = clipboard.sequence_number();
  ASSERT_TRUE(clipboard.clear().has_value());
  EXPECT_EQ(clipboard.get_text().value(), std::nullopt);
  EXPECT_NE(clipboard.sequence_number(), before_clear);
}

// What "restore only if unchanged" relies on: another program's copy is seen, as text and as a
// new sequence number, and ours is what other programs paste.
TYPED_TEST_P(ClipboardContract, OtherProgramsSeeOurTextAndTheirCopiesBumpTheSequence) {
  Clipboard& clipboard = this->clipboard();
  ASSERT_TRUE(clipboard.set_text("ours: ünïcode ✓").has_value());
  EXPECT_EQ(this->driver_->paste_elsewhere(), std::optional<std::string>("ours: ünïcode ✓"));
  const std::uint64_t ours = clipboard.sequence_number();
  this->driver_->copy_elsewhere("theirs: ça va");
  EXPECT_NE(clipboard.sequence_number(), ours);
  EXPECT_EQ(clipboard.get_text().value(), std::optional<std::string>("theirs: ça va"));
  const std::uint64_t theirs = clipboard.sequence_number();
  EXPECT_EQ(clipboard.sequence_number(), theirs);
  // A large text travels whole both ways.
  std::string large(300'000, 'x');
  large += "end";
  this->driver_->copy_elsewhere(large);
  const auto read = clipboard.get_text().value();
  EXPECT_TRUE(read == large) << (read ? read->size() : 0) << " bytes read";
  ASSERT_TRUE(clipboard.set_text(large + "!").has_value());
  const auto pasted = this->driver_->paste_elsewhere();
  EXPECT_TRUE(pasted == large + "!") << (pasted ? pasted->size() : 0) << " bytes pasted";
}

REGISTER_TYPED_TEST_SUITE_P(ClipboardContract, TextRoundTripsAndEveryWriteBumpsTheSequence,
                            OtherProgramsSeeOurTextAndTheirCopiesBumpTheSequence);

template <class Driver>
class KeyboardHookContract : public ::testing::Test {
 protected:
  void SetUp() override {
    auto installed = driver_->hook().install([this](const HookEvent& event) {
      std::lock_guard lock(mutex_);
      // The key state the procedure sees is the one from before the event.
      seen_.push_back({event, driver_->hook().is_key_down(event.vk)});
      return HookDecision::pass;
    });
    ASSERT_TRUE(installed.has_value()) << installed.error();
    loop_ = std::thread([this] { driver_->hook().run_message_loop(); });
  }
  void TearDown() override {
    driver_->hook().stop();
    if (loop_.joinable()) loop_.join();
  }

  struct Seen {
    HookEvent event;
    bool down_before = false;
  };
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  bool saw(std::uint16_t vk, bool down) {
    for (const Seen& s : seen()) {
      if (s.event.vk == vk && s.event.down == down) return true;
    }
    return false;
  }

  std::unique_ptr<Driver> driver_ = std::make_unique<Driver>();
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::thread loop_;
};

TYPED_TEST_SUITE_P(KeyboardHookContract);

// Keys arrive by their place on the keyboard with left and right modifiers told apart, each press
// and release once, not injected; the key state follows them.
TYPED_TEST_P(KeyboardHookContract, PersonsKeysArriveWithTheirCodesAndTheKeyStateFollows) {
  struct Case {
    const char* what;
    std::uint16_t vk;
    std::uint16_t generic;  // the generic modifier code that also reports it down, or 0
  };
  const Case cases[] = {
      {"left ctrl", 0xA2, 0x11}, {"right shift", 0xA1, 0x10}, {"left alt", 0xA4, 0x12},
      {"left super", 0x5B, 0},   {"letter A", 'A', 0},        {"digit 7", '7', 0},
      {"F5", 0x74, 0},           {"space", 0x20, 0},          {"enter", 0x0D, 0},
      {"comma", 0xBC, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    this->driver_->press(c.vk, true);
    ASSERT_TRUE(this->driver_->eventually([&] { return this->saw(c.vk, true); }));
    EXPECT_TRUE(this->driver_->hook().is_key_down(c.vk));
    if (c.generic) {
      EXPECT_TRUE(this->driver_->hook().is_key_down(c.generic));
    }
    this->driver_->press(c.vk, false);
    ASSERT_TRUE(this->driver_->eventually([&] { return this->saw(c.vk, false); }));
    EXPECT_FALSE(this->driver_->hook().is_key_down(c.vk));
    if (c.generic) {
      EXPECT_FALSE(this->driver_->hook().is_key_down(c.generic));
    }
  }
  // A press saw its key up and a release saw it down (the first of each: another program's
  // simulated keys may come with extra events of their own).
  for (const Case& c : cases) {
    std::optional<typename TestFixture::Seen> press, release;
    for (const auto& s : this->seen()) {
      EXPECT_FALSE(s.event.injected) << s.event.vk;
      if (s.event.vk != c.vk) continue;
      if (s.event.down && !press) press = s;
      if (!s.event.down && !release) release = s;
    }
    ASSERT_TRUE(press && release) << c.what;
    EXPECT_FALSE(press->down_before) << c.what;
    EXPECT_TRUE(release->down_before) << c.what;
  }
}

REGISTER_TYPED_TEST_SUITE_P(KeyboardHookContract, PersonsKeysArriveWithTheirCodesAndTheKeyStateFollows);

// ---- the key simulator ----------------------------------------------------------------------

template <class Driver>
class KeySimulatorContract : public ::testing::Test {
 protected:
  std::unique_ptr<Driver> driver_ = std::make_unique<Driver>();
  KeySimulator& keys() { return driver_->keys(); }
};

TYPED_TEST_SUITE_P(KeySimulatorContract);

// Characters reach the focused application as themselves: those the layout has a key for, one
// that needs Shift, and those it lacks.
TYPED_TEST_P(KeySimulatorContract, ClickedCharactersReachTheFocusedApplicationWhole) {
  {
    auto session = this->keys().open_session();
    ASSERT_TRUE(session.has_value()) << session.error();
    for (char32_t c : std::u32string_view(U"aZ, \u00e9\u20ac")) {
      ASSERT_TRUE((*session)->click_char(c).has_value()) << static_cast<std::uint32_t>(c);
    }
  }
  EXPECT_TRUE(this->driver_->eventually([&] { return this->driver_->received() == "aZ, \u00e9\u20ac"; }))
      << this->driver_->received();
}

// The key state is the system's: a key a person holds shows, and the generic modifier is down with
// it; a key a session pressed is let go when the session closes. (Left and right are told apart
// by the hook's contract: xdotool presses Shift_L along with Shift_R.)
TYPED_TEST_P(KeySimulatorContract, KeyStateIsTheSystemsAndAClosedSessionLetsGoOfItsKeys) {
  this->driver_->hold(vk::right_shift, true);
  EXPECT_TRUE(this->driver_->eventually([&] { return this->keys().is_key_down(vk::right_shift); }));
  EXPECT_TRUE(this->keys().is_key_down(vk::shift));
  this->driver_->hold(vk::right_shift, false);
  EXPECT_TRUE(this->driver_->eventually([&] { return !this->keys().is_key_down(vk::shift); }));
  {
    auto session = this->keys().open_session();
    ASSERT_TRUE(session.has_value()) << session.error();
    ASSERT_TRUE((*session)->key_down(vk::control).has_value());
    EXPECT_TRUE(this->driver_->eventually([&] { return this->keys().is_key_down(vk::control); }));
  }
  EXPECT_TRUE(this->driver_->eventually([&] { return !this->keys().is_key_down(vk::control); }));
}

REGISTER_TYPED_TEST_SUITE_P(KeySimulatorContract, ClickedCharactersReachTheFocusedApplicationWhole,
                            KeyStateIsTheSystemsAndAClosedSessionLetsGoOfItsKeys);

}  // namespace quillo::platform::contract
