// The keyboard hook on X11. An X client cannot see other clients' key events nor swallow them;
// XInput 2's raw events show every key press and release of every keyboard, whichever window has
// the focus, and passive grabs take exactly the bound key chords away from the focused window.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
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
    untrap_errors(display_);
    XCloseDisplay(display_);
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::expected<void, std::string> install(HookProc proc) override {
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
    XSync(display_, False);
    if (const int error = take_error(display_))
      return std::unexpected("XInput 2 raw key events refused (X error " + std::to_string(error) + ")");
    // The grabs follow the bound chords from now on; the loop applies them.
    std::weak_ptr<X11KeyboardHook> weak = weak_from_this();
    on_grabbed_chords_changed([weak](const std::vector<KeyChord>&) {
      if (auto hook = weak.lock()) hook->wake();
    });
    grabs_dirty_ = true;
    return {};
  }

  void run_message_loop() override {
    const int x_fd = ConnectionNumber(display_);
    while (!stopped_.load()) {
      {
        std::lock_guard lock(x_mutex_);
        if (grabs_dirty_.exchange(false)) apply_grabs();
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
    wake();
  }

  bool is_key_down(std::uint16_t vk) const override { return core_.is_key_down(vk); }

 private:
  void wake() {
    grabs_dirty_.store(true);
    if (wake_[1] >= 0) (void)!write(wake_[1], "w", 1);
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
    if (event.type == KeyPress) {
      // A grabbed chord: the key is ours while it is down; give the keyboard back at once, so
      // that what the binding sends (a paste) reaches the focused window.
      XUngrabKeyboard(display_, event.xkey.time);
      return;
    }
    if (event.type != GenericEvent || event.xcookie.extension != xi_opcode_) return;
    if (!XGetEventData(display_, &event.xcookie)) return;
    switch (event.xcookie.evtype) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease: {
        const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
        if (raw->detail > 0 && raw->detail < 256) {
          core_.on_raw_key(static_cast<std::uint8_t>(raw->detail), event.xcookie.evtype == XI_RawKeyPress,
                           test_devices_.contains(raw->sourceid));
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
