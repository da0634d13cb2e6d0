// The clipboard, keyboard-hook and key-simulator contracts on X11, and what the X11 key simulator,
// key grabs and foreground window do with real programs: under Xvfb with a window manager
// (with-xvfb.sh --wm), another program is xclip or xdotool, and the focused application is
// target_app.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/input_contract.hpp"
#include "platform/key_grabs.hpp"
#include "platform/program_end.hpp"
#include "platform/x11/x11_input.hpp"
#include "support/eventually.hpp"

extern char** environ;

namespace quillo::platform::contract {
namespace {

using namespace std::chrono_literals;

// Checks that run programs or ask the X server are made every 20 ms.
bool eventually(const std::function<bool()>& check) { return quillo::test::eventually(check, 10s, 20ms); }

// Runs a program with `input` on its standard input; its standard output, or none when it failed.
// Without `capture`, its output goes nowhere (xclip's copy stays in the background with it open).
std::optional<std::string> run(std::vector<std::string> args, const std::string& input = {},
                               bool capture = true) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::nullopt;
  }
  std::thread writer([fd = in[1], input] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  std::string output;
  char buffer[65536];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof(buffer))) > 0;) output.append(buffer, n);
  ::close(out[0]);
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

// ---- the clipboard ------------------------------------------------------------------------------

struct X11ClipboardDriver {
  std::shared_ptr<Clipboard> board = x11::open_clipboard().value();
  Clipboard& clipboard() { return *board; }
  // xclip keeps serving its copy in the background until another program copies; its copy is
  // made once the owner has changed.
  void copy_elsewhere(const std::string& text) {
    const std::uint64_t before = board->sequence_number();
    ASSERT_TRUE(run({"xclip", "-selection", "clipboard", "-i"}, text, false).has_value());
    ASSERT_TRUE(eventually([&] { return board->sequence_number() != before; }));
  }
  std::optional<std::string> paste_elsewhere() { return run({"xclip", "-selection", "clipboard", "-o"}); }
};

// The program's end hands its clipboard text to the child that keeps it, which owns the selection
// by the time the program has closed its display: a paste right after the end gets the text.
TEST(X11Clipboard, TheTextOwnedAtTheEndIsOnTheClipboardTheMomentTheProgramHasEnded) {
  {
    std::shared_ptr<Clipboard> board = x11::open_clipboard().value();
    ASSERT_TRUE(board->set_text("kept after the end").has_value());
    x11::hand_over_at_exit(board);
    const std::uint64_t before = board->sequence_number();
    run_program_end();
    // The keeper has taken the selection before the program's end work returns.
    EXPECT_NE(board->sequence_number(), before);
  }
  EXPECT_EQ(run({"xclip", "-selection", "clipboard", "-o"}), "kept after the end");
  // The keeper ends with the next copy.
  ASSERT_TRUE(run({"xclip", "-selection", "clipboard", "-i"}, "the next copy", false).has_value());
  EXPECT_TRUE(eventually([] { return run({"xclip", "-selection", "clipboard", "-o"}) == "the next copy"; }));
}

// ---- the keyboard hook --------------------------------------------------------------------------

// xdotool's names of the keys the contract presses.
const std::map<std::uint16_t, std::string> key_names{
    {0xA2, "Control_L"}, {0xA3, "Control_R"}, {0xA0, "Shift_L"}, {0xA1, "Shift_R"}, {0xA4, "Alt_L"},
    {0x5B, "Super_L"},   {'A', "a"},          {'B', "b"},        {'V', "v"},        {'P', "p"},
    {'7', "7"},          {0x74, "F5"},        {0x20, "space"},   {0x0D, "Return"},  {0xBC, "comma"},
};

struct X11HookDriver {
  std::shared_ptr<KeyboardHook> opened = x11::open_keyboard_hook().value();
  KeyboardHook& hook() { return *opened; }
  void press(std::uint16_t vk, bool down) {
    ASSERT_TRUE(run({"xdotool", down ? "keydown" : "keyup", key_names.at(vk)}).has_value());
  }
  bool eventually(const std::function<bool()>& check) { return contract::eventually(check); }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(X11, ClipboardContract, X11ClipboardDriver);
INSTANTIATE_TYPED_TEST_SUITE_P(X11, KeyboardHookContract, X11HookDriver);

namespace {

// target_app's window, in front with the focus; its report lines are collected.
class TargetApp {
 public:
  explicit TargetApp(const std::string& title, const std::string& text = {}) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = QUILLO_TARGET_APP;
    std::vector<std::string> args{program, title, text};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      std::string pending;
      char c = 0;
      while (::read(fd, &c, 1) == 1) {
        if (c != '\n') {
          pending.push_back(c);
          continue;
        }
        std::lock_guard lock(mutex_);
        lines_.push_back(pending);
        pending.clear();
      }
      ::close(fd);
    });
    EXPECT_TRUE(eventually([this] { return has("ready"); }));
  }
  ~TargetApp() {
    ::close(input_);
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    if (reader_.joinable()) reader_.join();
  }
  pid_t pid() const { return pid_; }
  bool has(const std::string& line) { return count(line) > 0; }
  long count(const std::string& line) {
    std::lock_guard lock(mutex_);
    return std::count(lines_.begin(), lines_.end(), line);
  }
  // The field's text as last reported.
  std::string text() {
    std::lock_guard lock(mutex_);
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (it->starts_with("text ")) return it->substr(5);
    }
    return {};
  }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

bool xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return run(std::move(args)).has_value();
}

// ---- the key simulator --------------------------------------------------------------------------

// XTEST into target_app, which has the focus; a person's keys come through xdotool.
struct X11KeysDriver {
  TargetApp app{"Keys contract target"};
  std::shared_ptr<KeySimulator> simulator = x11::open_key_simulator().value();
  KeySimulator& keys() { return *simulator; }
  std::string received() { return app.text(); }
  void hold(VirtualKey key, bool down) {
    ASSERT_TRUE(xdotool({down ? "keydown" : "keyup", key_names.at(key)}));
  }
  bool eventually(const std::function<bool()>& check) { return contract::eventually(check); }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(X11, KeySimulatorContract, X11KeysDriver);

namespace {

TEST(X11Keys, TypesByTheLayoutAndEntersCharactersTheLayoutLacks) {
  TargetApp app("Keys target");
  auto keys = x11::open_key_simulator().value();
  EXPECT_EQ(keys->name(), "XTEST");
  {
    auto session = keys->open_session().value();
    for (char32_t c : U"aZ, é€") ASSERT_TRUE(session->click_char(c).has_value());
  }
  EXPECT_TRUE(eventually([&] { return app.text() == "aZ, é€"; })) << app.text();
  // Ctrl+V as the paste sends it; Ctrl is let go when the session closes.
  auto clipboard = x11::open_clipboard().value();
  ASSERT_TRUE(clipboard->set_text(" pasted").has_value());
  {
    auto session = keys->open_session().value();
    ASSERT_TRUE(session->key_down(vk::control).has_value());
    ASSERT_TRUE(session->click_char(U'v').has_value());
  }
  EXPECT_TRUE(eventually([&] { return app.text() == "aZ, é€ pasted"; })) << app.text();
  EXPECT_FALSE(keys->is_key_down(vk::control));
  // The key state is the server's: a key held through another program shows.
  ASSERT_TRUE(xdotool({"keydown", "Shift_R"}));
  EXPECT_TRUE(keys->is_key_down(vk::shift));
  EXPECT_TRUE(keys->is_key_down(vk::right_shift));
  ASSERT_TRUE(xdotool({"keyup", "Shift_R"}));
  EXPECT_FALSE(keys->is_key_down(vk::shift));
}

// The hook under a procedure that swallows what the test binds, recording what it saw.
class HookUnderTest {
 public:
  explicit HookUnderTest(std::vector<KeyChord> bound) : bound_(std::move(bound)) {
    hook_ = x11::open_keyboard_hook().value();
    EXPECT_TRUE(hook_
                    ->install([this](const HookEvent& e) {
                      std::lock_guard lock(mutex_);
                      seen_.push_back(e);
                      return HookDecision::pass;
                    })
                    .has_value());
    loop_ = std::thread([this] { hook_->run_message_loop(); });
  }
  ~HookUnderTest() {
    hook_->stop();
    loop_.join();
    set_grabbed_chords({});
  }
  std::optional<HookEvent> seen(std::uint16_t vk, bool down) {
    std::lock_guard lock(mutex_);
    for (const HookEvent& e : seen_) {
      if (e.vk == vk && e.down == down) return e;
    }
    return std::nullopt;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  std::vector<KeyChord> bound_;
  std::shared_ptr<KeyboardHook> hook_;
  std::thread loop_;
  std::mutex mutex_;
  std::vector<HookEvent> seen_;
};

TEST(X11Hook, OurOwnSimulatedKeysAreInjectedAnotherProgramsAreNot) {
  // Keys the earlier tests sent without a hook to see them are forgotten after two seconds.
  std::this_thread::sleep_for(2100ms);
  HookUnderTest hook({});
  auto keys = x11::open_key_simulator().value();
  {
    auto session = keys->open_session().value();
    ASSERT_TRUE(session->key_down(vk::left_shift).has_value());
    ASSERT_TRUE(session->key_up(vk::left_shift).has_value());
  }
  ASSERT_TRUE(eventually([&] { return hook.seen(vk::left_shift, false).has_value(); }));
  EXPECT_TRUE(hook.seen(vk::left_shift, true)->injected);
  EXPECT_TRUE(hook.seen(vk::left_shift, false)->injected);
  hook.forget();
  ASSERT_TRUE(xdotool({"key", "Shift_L"}));
  ASSERT_TRUE(eventually([&] { return hook.seen(vk::left_shift, false).has_value(); }));
  EXPECT_FALSE(hook.seen(vk::left_shift, true)->injected);
  EXPECT_FALSE(hook.seen(vk::left_shift, false)->injected);
}

TEST(X11Hook, GrabsTakeExactlyTheBoundChordsAndFollowTheirChanges) {
  TargetApp app("Grab target");
  HookUnderTest hook({});
  const KeyChord ctrl_alt_v{'V', true, false, true, false};
  const KeyChord ctrl_alt_p{'P', true, false, true, false};
  set_grabbed_chords({ctrl_alt_v});
  std::this_thread::sleep_for(300ms);  // the hook's loop takes the grab
  ASSERT_TRUE(xdotool({"key", "ctrl+alt+v", "ctrl+alt+b", "ctrl+shift+alt+v", "ctrl+alt+p"}));
  ASSERT_TRUE(eventually([&] { return app.has("key p ctrl+alt"); }));
  EXPECT_FALSE(app.has("key v ctrl+alt"));        // taken
  EXPECT_TRUE(app.has("key b ctrl+alt"));         // not bound
  EXPECT_TRUE(app.has("key v ctrl+shift+alt"));   // other modifiers: another chord
  EXPECT_TRUE(hook.seen('V', true).has_value());  // the hook still sees the taken key
  // Caps Lock on does not change which chord a key is.
  ASSERT_TRUE(xdotool({"key", "Caps_Lock", "ctrl+alt+v", "Caps_Lock", "ctrl+alt+b"}));
  ASSERT_TRUE(eventually([&] { return app.has("key b ctrl+alt+shift") || app.has("key b ctrl+alt"); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(app.has("key v ctrl+alt"));
  // A changed binding: the new chord is taken, the old one given back.
  set_grabbed_chords({ctrl_alt_p});
  std::this_thread::sleep_for(300ms);
  const long bs = app.count("key b ctrl+alt");
  hook.forget();
  ASSERT_TRUE(xdotool({"key", "ctrl+alt+p", "ctrl+alt+v", "ctrl+alt+b"}));
  ASSERT_TRUE(eventually([&] { return app.count("key b ctrl+alt") > bs; }));
  EXPECT_TRUE(app.has("key v ctrl+alt"));
  EXPECT_EQ(app.count("key p ctrl+alt"), 1);
  EXPECT_TRUE(hook.seen('P', true).has_value());
}

TEST(X11Foreground, NamesTheProcessOfTheWindowInFront) {
  TargetApp app("Foreground target");
  auto foreground = x11::open_foreground_window().value();
  ASSERT_TRUE(eventually([&] {
    auto info = foreground->current();
    return info && *info && (*info)->title == u"Foreground target";
  }));
  const ForegroundInfo info = *foreground->current().value();
  EXPECT_EQ(info.process_id, static_cast<std::uint32_t>(app.pid()));
  ASSERT_TRUE(info.process_path.has_value());
  const std::u16string path = *info.process_path;
  EXPECT_TRUE(path.ends_with(u"/target_app")) << std::string(path.begin(), path.end());
  EXPECT_TRUE(x11::has_ewmh());
}

}  // namespace
}  // namespace quillo::platform::contract
