// The keyboard hook on X11. An X client cannot see other clients' key events nor swallow them;
// XInput 2's raw events show every key press and release of every keyboard, whichever window has
// the focus, and passive grabs take exactly the bound key chords away from the focused window.
// A swallowed press keeps the keyboard with the hook until that key comes up (the server ends a
// key grab at the key's release, whatever the modifiers did meanwhile), so neither its auto-repeat
// nor its release reaches the focused window; our own key simulator borrows the keyboard while it
// sends (KeyboardLoan), so that a copy or a paste made during the hold reaches that window.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "platform/key_grabs.hpp"
#include "platform/x11/hook_core.hpp"
#include "platform/x11/x11_input.hpp"
#include "platform/x11/x_errors.hpp"

namespace quillo::platform::x11 {
namespace {

constexpr std::string_view log_target = "quillovoice_lib::win_hotkey::inner";

// The key code table of the keyboard, by XKB's names of the keys' places.
KeycodeTable read_keycodes(Display* display) {
  KeycodeTable table;
  XkbDescPtr xkb = XkbGetMap(display, 0, XkbUseCoreKbd);
  if (!xkb) return table;
  if (XkbGetNames(display, XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys) {
    for (int code = xkb->min_key_code; code <= xkb->max_key_code && code < 256; ++code) {
      const char* name = xkb->names->keys[code].name;
      const std::string_view key(name, strnlen(name, XkbKeyNameLength));
      if (auto vk = vk_of_key_name(key)) table.set(static_cast<std::uint8_t>(code), *vk);
    }
  }
  XkbFreeKeyboard(xkb, 0, True);
  return table;
}

// The modifier bit (Mod1 ... Mod5) that holds the key of `keysym`; 0 when none does.
unsigned modifier_bit(Display* display, KeySym keysym) {
  const KeyCode code = XKeysymToKeycode(display, keysym);
  XModifierKeymap* map = XGetModifierMapping(display);
  unsigned bit = 0;
  for (int mod = 0; map && code != 0 && mod < 8 && bit == 0; ++mod) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      if (map->modifiermap[mod * map->max_keypermod + i] == code) {
        bit = 1u << mod;
        break;
      }
    }
  }
  if (map) XFreeModifiermap(map);
  return bit;
}

class X11KeyboardHook final : public KeyboardHook, public std::enable_shared_from_this<X11KeyboardHook> {
 public:
  X11KeyboardHook(Display* display, int xi_opcode) : display_(display), xi_opcode_(xi_opcode) {
    trap_errors(display_);
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
  }
  ~X11KeyboardHook() override {
    on_grabbed_chords_changed(nullptr);
    KeyboardLoan::instance().set_lender(nullptr);
    untrap_errors(display_);
    XCloseDisplay(display_);
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::expected<void, std::string> install(HookProc proc) override {
    auto installed = install_locked(std::move(proc));
    if (installed) lend_to_our_sender();
    return installed;
  }

  void run_message_loop() override {
    const int x_fd = ConnectionNumber(display_);
    while (!stopped_.load()) {
      {
        std::lock_guard lock(x_mutex_);
        if (grabs_dirty_.exchange(false)) apply_grabs();
        if (std::exchange(taken_up_, false) && taken_) key_came_up(*taken_);
        while (XPending(display_) > 0) {
          XEvent event;
          XNextEvent(display_, &event);
          handle(event);
        }
      }
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, wake_[0] >= 0 ? 2 : 1, 1000) > 0 && (fds[1].revents & POLLIN)) {
        char drain[64];
        (void)!read(wake_[0], drain, sizeof(drain));
      }
    }
    std::lock_guard lock(x_mutex_);
    ungrab_all();
    XSync(display_, False);
  }

  void stop() override {
    stopped_.store(true);
    wake(false);
  }

  bool is_key_down(std::uint16_t vk) const override { return core_.is_key_down(vk); }

 private:
  std::expected<void, std::string> install_locked(HookProc proc) {
    std::lock_guard lock(x_mutex_);
    core_.set_keycodes(read_keycodes(display_));
    core_.set_proc(std::move(proc));
    find_test_devices();
    // Raw events of the master keyboards (each names the device it came from); changes of the
    // device list, which only the list of every device reports.
    unsigned char raw[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(raw, XI_RawKeyPress);
    XISetMask(raw, XI_RawKeyRelease);
    unsigned char hierarchy[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hierarchy, XI_HierarchyChanged);
    XIEventMask masks[2] = {{XIAllMasterDevices, sizeof(raw), raw},
                            {XIAllDevices, sizeof(hierarchy), hierarchy}};
    XISelectEvents(display_, DefaultRootWindow(display_), masks, 2);
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    core_.set_key_map(keys);
    // No made-up release before each auto-repeat press: a release of the taken key is its end.
    Bool detectable = False;
    XkbSetDetectableAutoRepeat(display_, True, &detectable);
    XSync(display_, False);
    if (const int error = take_error(display_))
      return std::unexpected("XInput 2 raw key events refused (X error " + std::to_string(error) + ")");
    // The grabs follow the bound chords from now on; the loop applies them.
    std::weak_ptr<X11KeyboardHook> weak = weak_from_this();
    on_grabbed_chords_changed([weak](const std::vector<KeyChord>&) {
      if (auto hook = weak.lock()) hook->wake(true);
    });
    grabs_dirty_ = true;
    return {};
  }

  // Set up outside the X lock: a sender holds the loan's lock while it waits for the X lock.
  void lend_to_our_sender() {
    std::weak_ptr<X11KeyboardHook> weak = weak_from_this();
    KeyboardLoan::instance().set_lender([weak](bool lend) {
      if (auto hook = weak.lock()) hook->lend(lend);
    });
  }

  // Makes the loop look at the connection again (events another thread's reply read may wait
  // in the queue), and grab the bound chords anew when `regrab`.
  void wake(bool regrab) {
    if (regrab) grabs_dirty_.store(true);
    if (wake_[1] >= 0) (void)!write(wake_[1], "w", 1);
  }

  // Our sender begins (true) or ends (false). While the hook keeps a taken key's keyboard, the
  // keyboard goes back to the focused window for the sending, the key itself stays grabbed with
  // any modifiers (its auto-repeat still comes here), and afterwards the hook takes the keyboard
  // again while the key is down. That grab freezes the keyboard when an auto-repeat activates it,
  // so the keys our sender sends meanwhile wait in the server's queue instead of going to the
  // hook; the hook lets go at once (see handle) and they reach the focused window in order.
  void lend(bool lend) {
    std::lock_guard lock(x_mutex_);
    const int before = loans_;
    loans_ = lend ? before + 1 : std::max(0, before - 1);
    if (!taken_ || (lend ? before != 0 : before != 1)) return;
    const Window root = DefaultRootWindow(display_);
    if (lend) {
      if (!any_modifier_grab_) {
        XGrabKey(display_, *taken_, AnyModifier, root, False, GrabModeAsync, GrabModeSync);
        any_modifier_grab_ = true;
      }
      XUngrabKeyboard(display_, CurrentTime);
      keyboard_grabbed_ = false;
    } else {
      char keys[32] = {};
      XQueryKeymap(display_, keys);
      if ((keys[*taken_ / 8] >> (*taken_ % 8)) & 1) {
        keyboard_grabbed_ =
            XGrabKeyboard(display_, root, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
      } else {
        taken_up_ = true;  // during the loan; the loop tells the procedure, on the hook's thread
      }
    }
    XSync(display_, False);
    (void)take_error(display_);
    wake(false);
  }

  // The taken key is up, as the server says, and no raw event may tell: the procedure sees its
  // release now, then the grabs end.
  void key_came_up(std::uint8_t keycode) {
    if (core_.is_keycode_down(keycode)) core_.on_raw_key(keycode, false, false);
    release_taken();
  }

  // The taken key came up: the server has ended the grab its press made; one the hook made after
  // a loan, and the key's any-modifier grab (which took the chord's own grabs of the key with it),
  // end here.
  void release_taken() {
    const std::uint8_t keycode = *taken_;
    taken_.reset();
    if (keyboard_grabbed_) XUngrabKeyboard(display_, CurrentTime);
    keyboard_grabbed_ = false;
    if (any_modifier_grab_) {
      XUngrabKey(display_, keycode, AnyModifier, DefaultRootWindow(display_));
      any_modifier_grab_ = false;
      wake(true);
    }
  }

  // The devices of the server's key simulation (XTEST): their events may be our own.
  void find_test_devices() {
    test_devices_.clear();
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    for (int i = 0; devices && i < count; ++i) {
      if (devices[i].name && std::strstr(devices[i].name, "XTEST")) test_devices_.insert(devices[i].deviceid);
    }
    if (devices) XIFreeDeviceInfo(devices);
  }

  void handle(XEvent& event) {
    if (event.type == KeyRelease) {
      // The taken key came up while the keyboard was ours (auto-repeat is detectable on this
      // connection, so this is the real release). Its raw event does not always come.
      if (taken_ == event.xkey.keycode) key_came_up(*taken_);
      return;
    }
    if (event.type == KeyPress) {
      // A grab made by a press (its raw event came first): kept while the key is taken, given
      // back at once when no binding took the key. An auto-repeat of the taken key that the
      // any-modifier grab caught has frozen the keyboard: during a loan the keyboard goes back
      // at once (our sender's keys, held meanwhile, then reach the focused window), otherwise
      // the hook keeps it and lets the keyboard run on.
      if (taken_ != event.xkey.keycode || loans_ > 0) {
        XUngrabKeyboard(display_, event.xkey.time);
      } else if (any_modifier_grab_) {
        XAllowEvents(display_, AsyncKeyboard, event.xkey.time);
      }
      return;
    }
    if (event.type != GenericEvent || event.xcookie.extension != xi_opcode_) return;
    if (!XGetEventData(display_, &event.xcookie)) return;
    switch (event.xcookie.evtype) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease: {
        const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
        if (raw->detail > 0 && raw->detail < 256) {
          const auto keycode = static_cast<std::uint8_t>(raw->detail);
          const bool down = event.xcookie.evtype == XI_RawKeyPress;
          const HookDecision decision =
              core_.on_raw_key(keycode, down, test_devices_.contains(raw->sourceid));
          if (down && decision == HookDecision::swallow && taken_ != keycode) {
            if (taken_) release_taken();
            taken_ = keycode;
          }
          if (!down && taken_ == keycode) release_taken();
        }
        break;
      }
      case XI_HierarchyChanged:
        find_test_devices();
        break;
      default:
        break;
    }
    XFreeEventData(display_, &event.xcookie);
  }

  // The modifier sets a chord is grabbed with: its own, plus each mix of Caps Lock and Num Lock,
  // which do not change which hotkey a key is.
  std::vector<unsigned> grab_masks(const KeyChord& chord) const {
    unsigned base = 0;
    if (chord.ctrl) base |= ControlMask;
    if (chord.shift) base |= ShiftMask;
    if (chord.alt) base |= alt_mask_;
    if (chord.win) base |= super_mask_;
    std::vector<unsigned> masks;
    for (unsigned extra : {0u, static_cast<unsigned>(LockMask), num_lock_mask_, LockMask | num_lock_mask_}) {
      const unsigned mask = base | extra;
      bool seen = false;
      for (unsigned m : masks) seen = seen || m == mask;
      if (!seen) masks.push_back(mask);
    }
    return masks;
  }

  void apply_grabs() {
    ungrab_all();
    alt_mask_ = modifier_bit(display_, XK_Alt_L);
    if (alt_mask_ == 0) alt_mask_ = Mod1Mask;
    super_mask_ = modifier_bit(display_, XK_Super_L);
    if (super_mask_ == 0) super_mask_ = Mod4Mask;
    num_lock_mask_ = modifier_bit(display_, XK_Num_Lock);
    const Window root = DefaultRootWindow(display_);
    for (const KeyChord& chord : grabbed_chords()) {
      const auto& keycodes = core_.table().keycodes(chord.vk);
      if (keycodes.empty()) {
        log::warn(log_target, "No key on this keyboard for virtual key 0x{:02X}; its hotkey cannot be taken",
                  chord.vk);
        continue;
      }
      for (std::uint8_t keycode : keycodes) {
        for (unsigned mask : grab_masks(chord)) {
          XGrabKey(display_, keycode, mask, root, False, GrabModeAsync, GrabModeAsync);
          grabs_.push_back({keycode, mask});
        }
      }
      XSync(display_, False);
      if (take_error(display_) != 0) {
        log::warn(log_target,
                  "Another program holds the hotkey with virtual key 0x{:02X}; it reaches the "
                  "focused application too",
                  chord.vk);
      }
    }
  }

  void ungrab_all() {
    const Window root = DefaultRootWindow(display_);
    for (const auto& [keycode, mask] : grabs_) XUngrabKey(display_, keycode, mask, root);
    grabs_.clear();
    XSync(display_, False);
    (void)take_error(display_);
  }

  Display* const display_;
  const int xi_opcode_;
  std::mutex x_mutex_;
  HookCore core_;
  std::set<int> test_devices_;
  std::vector<std::pair<std::uint8_t, unsigned>> grabs_;
  unsigned alt_mask_ = Mod1Mask;
  unsigned super_mask_ = Mod4Mask;
  unsigned num_lock_mask_ = 0;
  std::optional<std::uint8_t> taken_;  // the key code whose press a binding swallowed, until it comes up
  bool keyboard_grabbed_ = false;      // by the hook itself, after a loan
  bool any_modifier_grab_ = false;     // the taken key, with any modifiers, since a loan
  int loans_ = 0;                      // our senders under way
  bool taken_up_ = false;              // the taken key was found up at the end of a loan
  std::atomic<bool> grabs_dirty_{false};
  std::atomic<bool> stopped_{false};
  int wake_[2] = {-1, -1};
};

}  // namespace

std::expected<std::shared_ptr<KeyboardHook>, std::string> open_keyboard_hook(const std::string& name) {
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display) return std::unexpected(std::string("the X display does not open"));
  int opcode = 0, event = 0, error = 0;
  int major = 2, minor = 2;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(display, &major, &minor) != Success) {
    XCloseDisplay(display);
    return std::unexpected(std::string("the X server has no XInput 2"));
  }
  return std::make_shared<X11KeyboardHook>(display, opcode);
}

}  // namespace quillo::platform::x11
