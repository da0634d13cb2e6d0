#include "hotkeys/hook.hpp"

#include <chrono>
#include <exception>
#include <string>

#include "hotkeys/config.hpp"
#include "log/log.hpp"
#include "platform/installed.hpp"
#include "runtime/thread_rules.hpp"

namespace quillo::hotkeys {
namespace {

using platform::HookDecision;
namespace vk = platform::vk;

constexpr std::string_view inner_target = "quillovoice_lib::win_hotkey::inner";
constexpr std::chrono::milliseconds confirm_delay{50};

struct NamedCode {
  std::string_view name;  // lower case
  std::uint16_t code;
};

// Named keys, by their UI Events code names (and the few short names the hook has always known).
// Punctuation uses the US-layout codes.
constexpr NamedCode named_codes[] = {
    {"tab", 0x09},
    {"esc", 0x1B},
    {"escape", 0x1B},
    {"space", 0x20},
    {"enter", 0x0D},
    {"return", 0x0D},
    {"backspace", 0x08},
    {"delete", 0x2E},
    {"arrowup", 0x26},
    {"arrowdown", 0x28},
    {"arrowleft", 0x25},
    {"arrowright", 0x27},
    {"home", 0x24},
    {"end", 0x23},
    {"pageup", 0x21},
    {"pagedown", 0x22},
    {"insert", 0x2D},
    {"printscreen", 0x2C},
    {"scrolllock", 0x91},
    {"pause", 0x13},
    {"capslock", 0x14},
    {"numlock", 0x90},
    {"contextmenu", 0x5D},
    {"semicolon", 0xBA},
    {"equal", 0xBB},
    {"comma", 0xBC},
    {"minus", 0xBD},
    {"period", 0xBE},
    {"slash", 0xBF},
    {"backquote", 0xC0},
    {"bracketleft", 0xDB},
    {"backslash", 0xDC},
    {"bracketright", 0xDD},
    {"quote", 0xDE},
    {"numpadmultiply", 0x6A},
    {"numpadadd", 0x6B},
    {"numpadsubtract", 0x6D},
    {"numpaddecimal", 0x6E},
    {"numpaddivide", 0x6F},
    {"numpad0", 0x60},
    {"numpad1", 0x61},
    {"numpad2", 0x62},
    {"numpad3", 0x63},
    {"numpad4", 0x64},
    {"numpad5", 0x65},
    {"numpad6", 0x66},
    {"numpad7", 0x67},
    {"numpad8", 0x68},
    {"numpad9", 0x69},
};

// One character: letters and digits are their ASCII codes (letters upper case); punctuation is
// the code of the key that types it, as its name would give.
std::optional<std::uint16_t> single_character_code(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<std::uint16_t>(c - 'a' + 'A');
  if (c >= '0' && c <= '9') return static_cast<std::uint16_t>(c);
  switch (c) {
    case ';':
      return 0xBA;
    case '=':
      return 0xBB;
    case ',':
      return 0xBC;
    case '-':
      return 0xBD;
    case '.':
      return 0xBE;
    case '/':
      return 0xBF;
    case '`':
      return 0xC0;
    case '[':
      return 0xDB;
    case '\\':
      return 0xDC;
    case ']':
      return 0xDD;
    case '\'':
      return 0xDE;
    default:
      return std::nullopt;
  }
}

bool is_modifier_key(std::uint16_t key) {
  switch (key) {
    case vk::shift:
    case vk::left_shift:
    case vk::right_shift:
    case vk::control:
    case vk::left_control:
    case vk::right_control:
    case vk::alt:
    case vk::left_alt:
    case vk::right_alt:
    case vk::left_win:
    case vk::right_win:
      return true;
    default:
      return false;
  }
}

// The modifier states with the event's own modifier taken as the event says: the asynchronous
// state does not show the event yet.
Modifiers effective_modifiers(Modifiers states, std::uint16_t key, bool down) {
  switch (key) {
    case vk::shift:
    case vk::left_shift:
    case vk::right_shift:
      states.shift = down;
      break;
    case vk::control:
    case vk::left_control:
    case vk::right_control:
      states.ctrl = down;
      break;
    case vk::alt:
    case vk::left_alt:
    case vk::right_alt:
      states.alt = down;
      break;
    default:
      states.win = down;
      break;
  }
  return states;
}

Modifiers modifiers_of(const ParsedShortcut& parsed) {
  return {parsed.ctrl, parsed.shift, parsed.alt, parsed.super};
}

// A throwing callback is logged; the event goes on as if it had returned.
void call_guarded(const HookCallback& callback) {
  if (!callback) return;
  try {
    callback();
  } catch (const std::exception& e) {
    log::error(inner_target, "Hotkey callback failed: {}", e.what());
  } catch (...) {
    log::error(inner_target, "Hotkey callback failed");
  }
}

// The callbacks an event fires, queued under the binding locks in the order they were decided and
// called once those locks are released: a callback then holds up no change of the bindings, and
// may itself change them. A binding cleared meanwhile keeps its callbacks alive until they ran.
class DueCalls {
 public:
  explicit DueCalls(HookEngine::CallQueue& queue) : queue_(queue) {}
  DueCalls(const DueCalls&) = delete;
  DueCalls& operator=(const DueCalls&) = delete;
  ~DueCalls() {
    if (added_) queue_.run();
  }
  void add(const SharedCallback& callback) {
    queue_.add(callback);
    added_ = true;
  }

 private:
  HookEngine::CallQueue& queue_;
  bool added_ = false;
};

}  // namespace

void HookEngine::CallQueue::add(SharedCallback callback) {
  std::lock_guard lock(mutex_);
  due_.push_back(std::move(callback));
}

void HookEngine::CallQueue::run() {
  std::unique_lock lock(mutex_);
  if (running_) return;  // the thread running them takes this one too, in its turn
  running_ = true;
  while (!due_.empty()) {
    const SharedCallback callback = std::move(due_.front());
    due_.pop_front();
    lock.unlock();
    call_guarded(*callback);
    lock.lock();
  }
  running_ = false;
}

std::optional<std::uint16_t> virtual_key_code(std::string_view key_name) {
  std::string lower(key_name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.size() == 1) return single_character_code(lower[0]);
  if (lower.size() == 4 && lower.starts_with("key")) return single_character_code(lower[3]);
  if (lower.size() == 6 && lower.starts_with("digit") && lower[5] >= '0' && lower[5] <= '9') {
    return static_cast<std::uint16_t>(lower[5]);
  }
  if ((lower.size() == 2 || lower.size() == 3) && lower[0] == 'f') {
    int n = 0;
    for (char c : std::string_view(lower).substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24) return static_cast<std::uint16_t>(0x6F + n);
    return std::nullopt;
  }
  for (const NamedCode& named : named_codes) {
    if (named.name == lower) return named.code;
  }
  return std::nullopt;
}

struct HookEngine::KeyBinding {
  SharedCallback on_press;
  SharedCallback on_release;
  std::uint16_t vk = 0;
  std::atomic<bool> down{false};
  // The key went down as this binding's press and has not come up yet: until it does, its
  // auto-repeat and its key-up are the program's, whatever the modifiers do meanwhile.
  std::atomic<bool> taken{false};
  Modifiers modifiers;
};

struct HookEngine::HotkeyBinding {
  SharedCallback on_press;
  SharedCallback on_release;
  std::atomic<std::uint64_t> pending_press{0};
  std::atomic<bool> pressed{false};
  std::atomic<bool> suppressed{false};
  Modifiers modifiers;
};

std::shared_ptr<HookEngine> HookEngine::create(std::shared_ptr<platform::KeyboardHook> hook,
                                               std::shared_ptr<platform::DelayedCalls> delayed_calls) {
  return std::shared_ptr<HookEngine>(new HookEngine(std::move(hook), std::move(delayed_calls)));
}

HookEngine::HookEngine(std::shared_ptr<platform::KeyboardHook> hook,
                       std::shared_ptr<platform::DelayedCalls> delayed_calls)
    : hook_(std::move(hook)), delayed_calls_(std::move(delayed_calls)) {}

HookEngine::~HookEngine() {
  std::lock_guard lock(hook_thread_mutex_);
  if (!hook_thread_) return;
  hook_->stop();
  if (hook_thread_->joinable()) hook_thread_->join();
}

void HookEngine::start_keyboard_hook() {
  std::lock_guard lock(hook_thread_mutex_);
  if (hook_thread_) return;
  hook_thread_.emplace([this] { run_keyboard_hook(); });
}

void HookEngine::run_keyboard_hook() {
  auto installed =
      hook_->install([this](const platform::HookEvent& event) { return keyboard_hook_proc(event); });
  if (!installed) {
    log::error(inner_target, "SetWindowsHookExW failed");
    return;
  }
  {
    std::lock_guard lock(hook_installed_mutex_);
    hook_installed_ = true;
  }
  log::info(inner_target, "Windows low-level keyboard hook installed");
  hook_->run_message_loop();
  std::lock_guard lock(hook_installed_mutex_);
  hook_installed_ = false;
}

bool HookEngine::hook_installed() const {
  std::lock_guard lock(hook_installed_mutex_);
  return hook_installed_;
}

void HookEngine::set_key_observer(KeyObserver observer) {
  std::unique_lock lock(key_observer_mutex_);
  std::swap(key_observer_, observer);
  lock.unlock();  // the old observer is released after the lock
}

void HookEngine::clear_win_hotkey_bindings() {
  std::vector<std::unique_ptr<KeyBinding>> keys;
  std::vector<std::unique_ptr<HotkeyBinding>> chords;
  {
    std::lock_guard lock(key_bindings_mutex_);
    keys.swap(key_bindings_);
  }
  std::lock_guard lock(hotkey_bindings_mutex_);
  chords.swap(hotkey_bindings_);
}

void HookEngine::register_win_hotkey_binding(std::string_view shortcut, HookCallback on_press,
                                             HookCallback on_release) {
  const std::optional<ParsedShortcut> parsed = parse_hotkey(shortcut);
  if (!parsed) return;
  if (parsed->key.empty()) {
    auto binding = std::make_unique<HotkeyBinding>();
    binding->on_press = std::make_shared<const HookCallback>(std::move(on_press));
    binding->on_release = std::make_shared<const HookCallback>(std::move(on_release));
    binding->modifiers = modifiers_of(*parsed);
    std::lock_guard lock(hotkey_bindings_mutex_);
    hotkey_bindings_.push_back(std::move(binding));
    return;
  }
  const std::optional<std::uint16_t> code = virtual_key_code(parsed->key);
  if (!code) {
    log::warn(inner_target, "Unknown key for win_hotkey: {}", parsed->key);
    return;
  }
  auto binding = std::make_unique<KeyBinding>();
  binding->on_press = std::make_shared<const HookCallback>(std::move(on_press));
  binding->on_release = std::make_shared<const HookCallback>(std::move(on_release));
  binding->vk = *code;
  binding->modifiers = modifiers_of(*parsed);
  std::lock_guard lock(key_bindings_mutex_);
  key_bindings_.push_back(std::move(binding));
}

Modifiers HookEngine::read_modifiers() const {
  return {hook_->is_key_down(vk::control), hook_->is_key_down(vk::shift), hook_->is_key_down(vk::alt),
          hook_->is_key_down(vk::left_win) || hook_->is_key_down(vk::right_win)};
}

HookDecision HookEngine::keyboard_hook_proc(const platform::HookEvent& event) {
  // The desktop's next key events wait while this runs: nothing called from here may wait.
  const runtime::NoBlockingScope no_blocking("keyboard hook");
  if (event.injected && !event.down) {
    // Our own key-up of a taken key (a paste's V) lifts it: its next press is a press again.
    std::lock_guard keys_lock(key_bindings_mutex_);
    for (const auto& binding : key_bindings_) {
      if (binding->vk == event.vk) binding->taken.store(false);
    }
  }
  if (event.injected || hook_paused_.load()) return HookDecision::pass;
  const Modifiers states = read_modifiers();
  if (is_modifier_key(event.vk)) {
    modifier_event(event.vk, event.down, states);
    return HookDecision::pass;
  }
  return other_key_event(event.vk, event.down, states);
}

void HookEngine::modifier_event(std::uint16_t key, bool down, Modifiers states) {
  const Modifiers effective = effective_modifiers(states, key, down);
  DueCalls due(calls_);  // called after the locks below are released
  std::lock_guard keys_lock(key_bindings_mutex_);
  if (!down) {
    for (const auto& binding : key_bindings_) {
      if (binding->down.load() && binding->modifiers != effective) {
        binding->down.store(false);
        due.add(binding->on_release);
        return;
      }
    }
  }
  std::lock_guard chords_lock(hotkey_bindings_mutex_);
  for (const auto& binding : hotkey_bindings_) {
    const bool matches = binding->modifiers == effective;
    if (down && matches) {
      if (binding->suppressed.load()) continue;
      if (binding->pressed.load() || binding->pending_press.load() != 0) break;
      const std::uint64_t id = next_press_id_.fetch_add(1);
      binding->pending_press.store(id);
      const bool started =
          delayed_calls_->run_after(confirm_delay, [weak = weak_from_this(), id, chord = binding->modifiers] {
            if (auto engine = weak.lock()) engine->confirm_press(id, chord);
          });
      if (!started) {
        std::uint64_t expected = id;
        binding->pending_press.compare_exchange_strong(expected, 0);
        log::warn(inner_target, "Failed to start hotkey confirmation thread; press dropped");
      }
      break;
    }
    if (down) {
      binding->pending_press.store(0);
      if (binding->pressed.load()) {
        binding->pressed.store(false);
        binding->suppressed.store(true);
        due.add(binding->on_release);
      }
      continue;
    }
    if (matches) continue;
    if (binding->pressed.load()) {
      binding->pressed.store(false);
      binding->suppressed.store(false);
      due.add(binding->on_release);
      break;
    }
    if (binding->pending_press.load() > 0) {
      binding->pending_press.store(0);
      break;
    }
    if (binding->suppressed.load()) binding->suppressed.store(false);
  }
}

HookDecision HookEngine::other_key_event(std::uint16_t key, bool down, Modifiers states) {
  if (down) {
    std::unique_lock observer_lock(key_observer_mutex_, std::try_to_lock);
    if (observer_lock.owns_lock() && key_observer_) {
      try {
        key_observer_(key, states.ctrl, states.shift, states.alt, states.win);
      } catch (const std::exception& e) {
        log::error(inner_target, "Key observer failed: {}", e.what());
      } catch (...) {
        log::error(inner_target, "Key observer failed");
      }
    }
  }
  DueCalls due(calls_);  // called after the locks below are released
  if (down) {
    DueCalls chord_releases(calls_);  // before the key binding's own call
    std::lock_guard chords_lock(hotkey_bindings_mutex_);
    for (const auto& binding : hotkey_bindings_) {
      const std::uint64_t old = binding->pending_press.exchange(0);
      if (binding->pressed.load()) {
        binding->pressed.store(false);
        binding->suppressed.store(true);
        chord_releases.add(binding->on_release);
      } else if (old > 0) {
        binding->suppressed.store(true);
      }
    }
  }
  std::lock_guard keys_lock(key_bindings_mutex_);
  for (const auto& binding : key_bindings_) {
    if (binding->vk != key || !binding->taken.load()) continue;
    if (!down) {
      binding->taken.store(false);
      if (binding->down.exchange(false)) due.add(binding->on_release);
    }
    return HookDecision::swallow;
  }
  for (const auto& binding : key_bindings_) {
    if (binding->vk != key || binding->modifiers != states) continue;
    if (down) {
      binding->taken.store(true);
      if (!binding->down.exchange(true)) due.add(binding->on_press);
    } else {
      // A release belongs to a press that fired: the key-up of a key that went down without
      // the binding (or was released already by a modifier) passes on, like its key-down did.
      if (!binding->down.exchange(false)) return HookDecision::pass;
      due.add(binding->on_release);
    }
    return HookDecision::swallow;
  }
  return HookDecision::pass;
}

void HookEngine::confirm_press(std::uint64_t id, Modifiers chord) {
  // A press confirmed here is decided as the hook decides one: nothing called from here may wait.
  const runtime::NoBlockingScope no_blocking("hotkey confirmation");
  const bool still_held = read_modifiers() == chord;
  DueCalls due(calls_);  // called after the lock below is released
  std::lock_guard lock(hotkey_bindings_mutex_);
  for (const auto& binding : hotkey_bindings_) {
    std::uint64_t expected = id;
    if (binding->pending_press.compare_exchange_strong(expected, 0) && still_held) {
      binding->pressed.store(true);
      due.add(binding->on_press);
      return;
    }
  }
}

namespace {

std::shared_ptr<HookEngine> program_engine() {
  // Never destroyed: detached confirmation threads may still reach it while the process exits.
  static const auto* const engine = new std::shared_ptr<HookEngine>(
      HookEngine::create(platform::system_keyboard_hook(), platform::thread_delayed_calls()));
  return *engine;
}

platform::Installed<HookEngine> installed_engine(program_engine);

}  // namespace

HookEngine& engine() { return *installed_engine.get(); }

void set_engine(std::shared_ptr<HookEngine> engine) { installed_engine.set(std::move(engine)); }

}  // namespace quillo::hotkeys
