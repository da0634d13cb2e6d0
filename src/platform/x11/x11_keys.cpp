// The key simulator on X11: XTEST presses the key codes that the keyboard's layout gives the keys'
// symbols, as the server's own keyboard would. A character that no key of the layout types is
// entered through a spare key code mapped to it for the click.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/x11/hook_core.hpp"
#include "platform/x11/x11_input.hpp"
#include "platform/x11/x_errors.hpp"

namespace quillo::platform::x11 {
namespace {

constexpr auto remap_settle = std::chrono::milliseconds(100);
constexpr std::size_t spare_count = 8;

// The key symbol of a virtual-key code the program presses; 0 for none.
KeySym keysym_of_vk(VirtualKey key) {
  if (key >= 'A' && key <= 'Z') return XK_a + (key - 'A');
  if (key >= '0' && key <= '9') return XK_0 + (key - '0');
  if (key >= 0x70 && key <= 0x87) return XK_F1 + (key - 0x70);
  switch (key) {
    case vk::shift:
    case vk::left_shift:
      return XK_Shift_L;
    case vk::right_shift:
      return XK_Shift_R;
    case vk::control:
    case vk::left_control:
      return XK_Control_L;
    case vk::right_control:
      return XK_Control_R;
    case vk::alt:
    case vk::left_alt:
      return XK_Alt_L;
    case vk::right_alt:
      return XK_Alt_R;
    case vk::left_win:
      return XK_Super_L;
    case vk::right_win:
      return XK_Super_R;
    case vk::enter:
      return XK_Return;
    case vk::space:
      return XK_space;
    case vk::tab:
      return XK_Tab;
    case vk::escape:
      return XK_Escape;
    case vk::backspace:
      return XK_BackSpace;
    case vk::delete_:
      return XK_Delete;
    case vk::insert:
      return XK_Insert;
    case 0x24:
      return XK_Home;
    case 0x23:
      return XK_End;
    case 0x25:
      return XK_Left;
    case 0x26:
      return XK_Up;
    case 0x27:
      return XK_Right;
    case 0x28:
      return XK_Down;
    default:
      return 0;
  }
}

// The key symbol that types `c`: Latin-1 characters are their own symbols, others Unicode ones.
KeySym keysym_of_char(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<KeySym>(c);
  if (c == '\n' || c == '\r') return XK_Return;
  if (c == '\t') return XK_Tab;
  return 0x01000000 | static_cast<KeySym>(c);
}

class X11KeySimulator;

// A session borrows the keyboard from the hook (which may hold it for a taken hotkey key) from its
// opening to its close, so that its keys reach the focused window.
class X11KeySession final : public KeySession {
 public:
  explicit X11KeySession(std::shared_ptr<X11KeySimulator> keys) : keys_(std::move(keys)) {
    KeyboardLoan::instance().begin();
  }
  ~X11KeySession() override { close(); }
  std::expected<void, std::string> key_down(VirtualKey key) override;
  std::expected<void, std::string> key_up(VirtualKey key) override;
  std::expected<void, std::string> click_char(char32_t c) override;
  void close() override;

 private:
  std::shared_ptr<X11KeySimulator> keys_;
  std::vector<KeyCode> held_;  // in the order pressed
  bool borrowing_ = true;
};

class X11KeySimulator final : public KeySimulator, public std::enable_shared_from_this<X11KeySimulator> {
 public:
  explicit X11KeySimulator(Display* display) : display_(display) { trap_errors(display_); }
  ~X11KeySimulator() override {
    for (const KeyCode spare : spares_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(display_, spare, 2, none, 1);
    }
    if (!spares_.empty()) XSync(display_, False);
    untrap_errors(display_);
    XCloseDisplay(display_);
  }

  std::string name() const override { return "XTEST"; }

  std::expected<std::unique_ptr<KeySession>, std::string> open_session() override {
    return std::make_unique<X11KeySession>(shared_from_this());
  }

  bool is_key_down(VirtualKey key) override {
    std::lock_guard lock(mutex_);
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    for (KeyCode code : keycodes_of(key)) {
      if ((keys[code / 8] >> (code % 8)) & 1) return true;
    }
    return false;
  }

  // The key code of the virtual key in the current layout.
  std::expected<KeyCode, std::string> keycode(VirtualKey key) {
    std::lock_guard lock(mutex_);
    const KeySym sym = keysym_of_vk(key);
    const KeyCode code = sym ? XKeysymToKeycode(display_, sym) : 0;
    if (code == 0) return std::unexpected(fmt_key("no key for virtual key", key));
    return code;
  }

  std::expected<void, std::string> send(KeyCode code, bool down) {
    std::lock_guard lock(mutex_);
    OwnInjections::instance().expect(code, down);
    if (!XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime))
      return std::unexpected(std::string("the X server refused the key event"));
    XSync(display_, False);
    if (const int error = take_error(display_))
      return std::unexpected("the X server refused the key event (X error " + std::to_string(error) + ")");
    return {};
  }

  // Presses and releases the key that types `c` (with Shift when the symbol is on the shifted
  // level), or a spare key code mapped to the symbol for the click when the layout has none.
  std::expected<void, std::string> click(char32_t c) {
    const KeySym sym = keysym_of_char(c);
    std::optional<std::pair<KeyCode, bool>> found;
    bool remapped = false;
    {
      std::lock_guard lock(mutex_);
      int min = 0, max = 0;
      XDisplayKeycodes(display_, &min, &max);
      for (int code = min; code <= max && !found; ++code) {
        for (int level = 0; level < 2; ++level) {
          if (XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), 0, level) == sym) {
            found = std::pair{static_cast<KeyCode>(code), level == 1};
            break;
          }
        }
      }
      if (!found) {
        // A key code without symbols, mapped to the symbol. The focused application reads the key's
        // symbol only when it handles the event, which may be late: the spare codes are lent in
        // turn, so a mapping stays until several other such characters have been typed.
        if (spares_.empty()) {
          for (int code = min; code <= max && spares_.size() < spare_count; ++code) {
            if (XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), 0, 0) == NoSymbol &&
                XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), 0, 1) == NoSymbol) {
              spares_.push_back(static_cast<KeyCode>(code));
            }
          }
        }
        if (spares_.empty()) return std::unexpected(std::string("no spare key code for the character"));
        const KeyCode spare = spares_[next_spare_++ % spares_.size()];
        KeySym both[2] = {sym, sym};
        XChangeKeyboardMapping(display_, spare, 2, both, 1);
        XSync(display_, False);
        found = std::pair{spare, false};
        remapped = true;
      }
    }
    if (remapped) {
      // Applications learn of the new mapping from an event of their own.
      std::this_thread::sleep_for(remap_settle);
    }
    const KeyCode code = found->first;
    std::optional<KeyCode> shift;
    if (found->second) {
      auto shift_code = keycode(vk::left_shift);
      if (!shift_code) return std::unexpected(shift_code.error());
      shift = *shift_code;
      if (auto r = send(*shift, true); !r) return r;
    }
    auto result = send(code, true);
    if (result) result = send(code, false);
    if (shift) (void)send(*shift, false);
    return result;
  }

 private:
  std::vector<KeyCode> keycodes_of(VirtualKey key) {
    std::vector<VirtualKey> keys{key};
    if (key == vk::shift) keys = {vk::left_shift, vk::right_shift};
    if (key == vk::control) keys = {vk::left_control, vk::right_control};
    if (key == vk::alt) keys = {vk::left_alt, vk::right_alt};
    std::vector<KeyCode> codes;
    for (VirtualKey k : keys) {
      const KeySym sym = keysym_of_vk(k);
      if (const KeyCode code = sym ? XKeysymToKeycode(display_, sym) : 0) codes.push_back(code);
    }
    return codes;
  }

  static std::string fmt_key(std::string_view what, VirtualKey key) {
    char hex[8];
    std::snprintf(hex, sizeof(hex), "0x%02X", key);
    return std::string(what) + " " + hex;
  }

  std::mutex mutex_;
  Display* const display_;
  std::vector<KeyCode> spares_;  // the key codes lent to characters the layout lacks
  std::size_t next_spare_ = 0;
};

std::expected<void, std::string> X11KeySession::key_down(VirtualKey key) {
  auto code = keys_->keycode(key);
  if (!code) return std::unexpected(code.error());
  if (auto r = keys_->send(*code, true); !r) return r;
  held_.push_back(*code);
  return {};
}

std::expected<void, std::string> X11KeySession::key_up(VirtualKey key) {
  auto code = keys_->keycode(key);
  if (!code) return std::unexpected(code.error());
  auto r = keys_->send(*code, false);
  if (auto it = std::find(held_.begin(), held_.end(), *code); it != held_.end()) held_.erase(it);
  return r;
}

std::expected<void, std::string> X11KeySession::click_char(char32_t c) { return keys_->click(c); }

void X11KeySession::close() {
  for (KeyCode code : held_) (void)keys_->send(code, false);
  held_.clear();
  if (std::exchange(borrowing_, false)) KeyboardLoan::instance().end();
}

}  // namespace

std::expected<std::shared_ptr<KeySimulator>, std::string> open_key_simulator(const std::string& name) {
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display) return std::unexpected(std::string("the X display does not open"));
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    XCloseDisplay(display);
    return std::unexpected(std::string("the X server has no XTEST"));
  }
  return std::make_shared<X11KeySimulator>(display);
}

}  // namespace quillo::platform::x11
