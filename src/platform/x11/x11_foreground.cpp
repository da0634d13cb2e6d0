// The foreground window on X11 through EWMH: the window manager's active window, its title
// (_NET_WM_NAME, else WM_NAME), its process (_NET_WM_PID and /proc), its frame and monitor. Without
// an EWMH window manager the window that holds the input focus is the one in front. One display
// connection of its own, one call at a time, from any thread.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/x11_input.hpp"
#include "platform/x11/x_errors.hpp"
#include "text/text.hpp"

namespace quillo::platform::x11 {
namespace {

// Takes a snapshot of the window in front by sending a series of separate queries to the X server.
// The active window is found first, and its id then goes to one helper for each kind of detail.
// The window may close between two queries, so helpers discard an earlier recorded X error, send
// their request and check for a new one, giving an empty or default answer if it failed. The
// helpers share one connection and take no lock themselves: the public methods that use the
// connection hold the mutex around them.
constexpr std::size_t max_title_units = 254;
constexpr XID no_window = 0L;

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  for (char32_t c : text::decode(utf8)) {
    if (c >= 0x10000) {
      // A character above U+FFFF becomes two units, the high ten bits of its offset first. U+1F600
      // has the offset 0xF600, which gives 0xD83D and then 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

// Owns the connection it is given and closes it at its end. Errors stay trapped for that whole
// time, because a query about a window that has just closed raises an X error, which Xlib's
// default handler answers by ending the process.
class X11Foreground final : public ForegroundWindow {
 public:
  explicit X11Foreground(Display* display) : display_(display), root_(DefaultRootWindow(display)) {
    trap_errors(display_);
  }
  ~X11Foreground() override {
    // Must come before the close, while the display pointer is still valid.
    untrap_errors(display_);
    XCloseDisplay(display_);
  }

  // An empty optional means that no window is in front. A detail that can't be read does not fail
  // the call; its field stays empty or takes a fallback.
  std::expected<std::optional<ForegroundInfo>, std::string> current() override {
    std::lock_guard lock(mutex_);
    const XID window = active_window();
    if (window == no_window) return std::optional<ForegroundInfo>{};
    ForegroundInfo info;
    info.title = to_utf16(title_of(window)).substr(0, max_title_units);
    // A missing process id becomes 0, which program_of takes as none.
    info.process_id = static_cast<std::uint32_t>(cardinal(window, "_NET_WM_PID").value_or(0));
    if (auto program = program_of(window, info.process_id)) info.process_path = to_utf16(*program);
    info.rect = frame_rect(window);
    info.has_caption = has_caption(window);
    info.monitor = monitor_of(info.rect.value_or(ScreenRect{}));
    info.window_classes = classes_of(window);
    return std::optional<ForegroundInfo>(std::move(info));
  }

  std::expected<std::pair<std::int32_t, std::int32_t>, std::string> cursor_position() override {
    std::lock_guard lock(mutex_);
    XID root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    // False means that the pointer is not on the screen of root_. The window-relative position and
    // the mask are filled in only because the call demands them.
    if (!XQueryPointer(display_, root_, &root, &child, &x, &y, &wx, &wy, &mask))
      return std::unexpected(std::string("the pointer is on another screen"));
    return std::pair<std::int32_t, std::int32_t>{x, y};
  }

  std::uint32_t own_process_id() override { return static_cast<std::uint32_t>(::getpid()); }

 private:
  // The program of the window's process: its executable's path, else (another user's process) its
  // command name; without a process id, the instance name of WM_CLASS, which is the program's name.
  std::optional<std::string> program_of(XID window, std::uint32_t pid) {
    // When the process has ended or neither entry can be read, the search goes on to WM_CLASS
    // below, just as it does without an id.
    if (pid != 0) {
      const std::filesystem::path proc = "/proc/" + std::to_string(pid);
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink(proc / "exe", ec);
      if (!ec && !exe.empty()) return exe.string();
      std::string comm;
      // Linux cuts this name to 15 characters, so a longer program name comes back shortened.
      if (std::ifstream in(proc / "comm"); in && std::getline(in, comm) && !comm.empty()) return comm;
    }
    XClassHint hint{};
    (void)take_error(display_);
    std::optional<std::string> instance;
    if (XGetClassHint(display_, window, &hint) && take_error(display_) == 0 && hint.res_name &&
        *hint.res_name) {
      instance = hint.res_name;
    }
    // Xlib allocates the two names separately, so each is freed by itself; the hint starts zeroed,
    // so a failed call leaves nothing to free.
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return instance;
  }

  // The instance and class names of WM_CLASS, those that are set.
  std::vector<std::string> classes_of(XID window) {
    XClassHint hint{};
    (void)take_error(display_);
    std::vector<std::string> names;
    if (XGetClassHint(display_, window, &hint) && take_error(display_) == 0) {
      // Unset and empty names are skipped, so a single entry may be either the instance or the
      // class.
      for (const char* name : {hint.res_name, hint.res_class}) {
        if (name && *name) names.emplace_back(name);
      }
    }
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return names;
  }

  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  // The 32-bit items of a property (CARDINAL, WINDOW, ATOM...), none when it is missing.
  std::optional<std::vector<long>> longs(XID window, const char* name, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    (void)take_error(display_);
    // Reads at most 64 items; further ones are left out.
    const int read = XGetWindowProperty(display_, window, atom(name), 0, 64, False, type, &actual, &format,
                                        &count, &after, &data);
    std::optional<std::vector<long>> items;
    if (read == Success && take_error(display_) == 0 && data && format == 32) {
      // Xlib delivers items of format 32 as an array of C long, even where a long has 64 bits, so
      // they must not be read as 32-bit integers.
      const long* values = reinterpret_cast<const long*>(data);
      items.emplace(values, values + count);
    }
    if (data) XFree(data);
    return items;
  }

  std::optional<long> cardinal(XID window, const char* name) {
    auto items = longs(window, name, XA_CARDINAL);
    // The property can exist and still hold no items.
    if (!items || items->empty()) return std::nullopt;
    return items->front();
  }

  // The window manager's active window; without one, the top-level window holding the focus.
  XID active_window() {
    if (auto items = longs(root_, "_NET_ACTIVE_WINDOW", XA_WINDOW)) {
      // A property that is present but empty or 0 means that nothing is active; the focus is asked
      // only when the property can't be read.
      return items->empty() ? no_window : static_cast<XID>(items->front());
    }
    XID focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    if (focus == PointerRoot || focus == no_window) return no_window;
    // Up to the child of the root.
    for (;;) {
      XID root = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      (void)take_error(display_);
      if (!XQueryTree(display_, focus, &root, &parent, &children, &count) || take_error(display_) != 0)
        return no_window;
      if (children) XFree(children);
      // The focus is often on an inner window. With 0x30 inside 0x20 inside 0x10, a child of the
      // root, the walk returns 0x10. A parent of 0 means that the focus was on a root window
      // itself.
      if (parent == root_ || parent == no_window) return focus;
      focus = parent;
    }
  }

  std::string title_of(XID window) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    (void)take_error(display_);
    // The length counts 4-byte units, so up to 4096 bytes are read. That is ample for the 254
    // units kept, which need at most 762 bytes of UTF-8.
    if (XGetWindowProperty(display_, window, atom("_NET_WM_NAME"), 0, 1024, False, atom("UTF8_STRING"),
                           &actual, &format, &count, &after, &data) == Success &&
        take_error(display_) == 0 && data && format == 8) {
      title.assign(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
    // An empty _NET_WM_NAME falls back to WM_NAME just like a missing one.
    if (title.empty()) {
      char* name = nullptr;
      if (XFetchName(display_, window, &name) && name) {
        title = name;
        XFree(name);
      }
    }
    return title;
  }

  // The window with its frame, in screen pixels.
  std::optional<ScreenRect> frame_rect(XID window) {
    XWindowAttributes attributes{};
    (void)take_error(display_);
    if (!XGetWindowAttributes(display_, window, &attributes) || take_error(display_) != 0)
      return std::nullopt;
    int x = 0, y = 0;
    XID child = 0;
    // The attributes give a position relative to the parent, often the window manager's frame, so
    // the window's origin is translated to the root instead.
    if (!XTranslateCoordinates(display_, window, root_, 0, 0, &x, &y, &child) || take_error(display_) != 0)
      return std::nullopt;
    long left = 0, right = 0, top = 0, bottom = 0;
    if (auto extents = longs(window, "_NET_FRAME_EXTENTS", XA_CARDINAL); extents && extents->size() == 4) {
      left = (*extents)[0], right = (*extents)[1], top = (*extents)[2], bottom = (*extents)[3];
    }
    // Right and bottom lie just past the last pixel. A window of 800x600 at (100, 130) with
    // extents 1, 1, 30, 1 gives 99, 100, 901, 731.
    return ScreenRect{static_cast<std::int32_t>(x - left), static_cast<std::int32_t>(y - top),
                      static_cast<std::int32_t>(x + attributes.width + right),
                      static_cast<std::int32_t>(y + attributes.height + bottom)};
  }

  // A title bar: the window manager's frame has a top edge. Without frame extents, a full-screen
  // window and one that asks for no decorations have none.
  bool has_caption(XID window) {
    // Frame extents settle the question alone; the hints below count only without them.
    if (auto extents = longs(window, "_NET_FRAME_EXTENTS", XA_CARDINAL); extents && extents->size() == 4)
      return (*extents)[2] > 0;
    if (auto states = longs(window, "_NET_WM_STATE", XA_ATOM)) {
      const long fullscreen = static_cast<long>(atom("_NET_WM_STATE_FULLSCREEN"));
      for (long state : *states) {
        if (state == fullscreen) return false;
      }
    }
    const Atom motif = atom("_MOTIF_WM_HINTS");
    if (auto hints = longs(window, "_MOTIF_WM_HINTS", motif); hints && hints->size() >= 3) {
      const long decorations_flag = 2;
      // The third item holds the decorations and counts only when its flag is set in the first; a
      // 0 without the flag says nothing.
      if (((*hints)[0] & decorations_flag) && (*hints)[2] == 0) return false;
    }
    return true;
  }

  // The monitor the rectangle overlaps most; the primary one when it overlaps none.
  ScreenRect monitor_of(const ScreenRect& rect) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display_, root_, True, &count);
    std::optional<ScreenRect> overlapped, primary, first;
    long most = 0;
    for (int i = 0; monitors && i < count; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      const ScreenRect r{m.x, m.y, m.x + m.width, m.y + m.height};
      // Both sides are clamped at 0, since two negative gaps would multiply to a positive area:
      // -100 by -100 would look like an overlap of 10000.
      const long w = std::max(0, std::min(rect.right, r.right) - std::max(rect.left, r.left));
      const long h = std::max(0, std::min(rect.bottom, r.bottom) - std::max(rect.top, r.top));
      // The strict comparison keeps the earlier monitor on a tie and leaves the result empty when
      // nothing overlaps.
      if (w * h > most) most = w * h, overlapped = r;
      if (m.primary && !primary) primary = r;
      if (!first) first = r;
    }
    if (monitors) XRRFreeMonitors(monitors);
    const int screen = DefaultScreen(display_);
    // Without any monitor in the list, the whole screen is the answer.
    return overlapped.value_or(primary.value_or(
        first.value_or(ScreenRect{0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen)})));
  }

  std::mutex mutex_;
  Display* display_;
  XID root_;
};

}  // namespace

// An empty name lets Xlib choose the display from the DISPLAY variable.
std::expected<std::shared_ptr<ForegroundWindow>, std::string> open_foreground_window(
    const std::string& name) {
  // The connection lives as long as the query.
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display) return std::unexpected(std::string("the X display does not open"));
  return std::make_shared<X11Foreground>(display);
}

// Uses a short-lived connection of its own, so it needs no open query object. A display that does
// not open counts as having no such window manager.
bool has_ewmh(const std::string& name) {
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display) return false;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(display, DefaultRootWindow(display),
                                        XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False,
                                        XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
                     data && count == 1;
  if (data) XFree(data);
  XCloseDisplay(display);
  return found;
}

}  // namespace quillo::platform::x11
