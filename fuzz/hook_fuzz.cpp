// The keyboard hook's event stream over the four default shortcuts. Each input byte is a key
// going down or up (a small set of modifiers and keys) or a step of confirmation time. A model
// of each binding checks that every release follows a press of that binding that fired.
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz_input.hpp"
#include "hotkeys/hook.hpp"
#include "log/log.hpp"
#include "platform/fake/keyboard_hook.hpp"
#include "platform/virtual_keys.hpp"

using namespace quillo;
namespace vk = platform::vk;

namespace {

constexpr std::array<std::uint16_t, 12> keys{
    vk::left_control, vk::right_control, vk::left_shift, vk::right_shift, vk::left_alt,    vk::right_alt,
    vk::left_win,     vk::letter('v'),   vk::space,      vk::enter,       vk::letter('s'), vk::escape,
};
constexpr std::array<const char*, 4> shortcuts{"ctrl+shift", "ctrl+super+alt+enter", "ctrl+alt+space",
                                               "ctrl+alt+v"};

// Whether each binding's press has fired without its release yet.
struct Model {
  std::mutex mutex;
  std::array<bool, shortcuts.size()> pressed{};
  void press(std::size_t i) {
    std::lock_guard lock(mutex);
    pressed[i] = true;
  }
  void release(std::size_t i) {
    std::lock_guard lock(mutex);
    fuzz::require(pressed[i], "a release without its press");
    pressed[i] = false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::set_stdout_enabled(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto hook = std::make_shared<platform::fake::FakeKeyboardHook>();
  auto delayed = std::make_shared<platform::fake::VirtualDelayedCalls>();
  auto engine = hotkeys::HookEngine::create(hook, delayed);
  engine->start_keyboard_hook();
  while (hook->hook_thread() == std::thread::id()) std::this_thread::yield();
  Model model;
  for (std::size_t i = 0; i < shortcuts.size(); ++i) {
    engine->register_win_hotkey_binding(
        shortcuts[i], [&model, i] { model.press(i); }, [&model, i] { model.release(i); });
  }
  for (std::size_t at = 0; at < size && at < 4096; ++at) {
    const std::uint8_t byte = data[at];
    if (byte & 0x80) {
      delayed->advance(std::chrono::milliseconds(byte & 0x7f));
    } else {
      (void)hook->feed({keys[(byte >> 1) % keys.size()], (byte & 1) != 0, false});
    }
  }
  delayed->advance(std::chrono::milliseconds(100));
  return 0;
}
