#include "platform/webkitgtk/x11_desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/foreground.hpp"
#include "platform/headless/foreground_stand_in.hpp"
#include "text/text.hpp"

// Xlib's macros that clash with names below.
#undef None
#undef Status

namespace quillo::platform::webkitgtk {

namespace {

constexpr auto gtk_answer_limit = std::chrono::seconds(2);
constexpr std::size_t max_title_units = 254;
constexpr XID no_window = 0L;

std::atomic<std::thread::id> gtk_thread{};

// Runs `work` on the GTK thread and waits for its answer; none when the thread does not answer in
// time (its event loop is not running).
template <class F>
auto on_gtk_thread(F work) -> std::optional<decltype(work())> {
  using Answer = decltype(work());
  if (std::this_thread::get_id() == gtk_thread.load()) return work();
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  auto* job = new std::function<void()>([promise, work] { promise->set_value(work()); });
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  if (future.wait_for(gtk_answer_limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// ---- the desktop: GDK's monitors and the colour scheme -------------------------------------------

class GdkDesktop final : public Desktop {
 public:
  std::expected<std::vector<Monitor>, std::string> monitors() override {
    if (!gdk_display_get_default()) return fallback_.monitors();
    auto answer = on_gtk_thread([] {
      std::vector<Monitor> found;
      GdkDisplay* display = gdk_display_get_default();
      const int count = gdk_display_get_n_monitors(display);
      for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle whole{}, work{};
        gdk_monitor_get_geometry(monitor, &whole);
        gdk_monitor_get_workarea(monitor, &work);
        const int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
        // GDK counts in logical pixels; the screen's are s times as many.
        const auto physical = [s](const GdkRectangle& r) {
          return ScreenRect{r.x * s, r.y * s, (r.x + r.width) * s, (r.y + r.height) * s};
        };
        found.push_back(Monitor{physical(whole), physical(work), static_cast<double>(s)});
      }
      return found;
    });
    if (!answer) return std::unexpected(std::string("the desktop did not answer"));
    return *answer;
  }

  // The desktop's colour scheme: GSettings' org.gnome.desktop.interface color-scheme, "prefer-dark"
  // being dark and "default" or "prefer-light" light. Without the setting, the scheme is dark.
  bool light_theme() override {
    if (!gdk_display_get_default()) return fallback_.light_theme();
    return on_gtk_thread([this] { return read_color_scheme(); }).value_or(false);
  }

 private:
  // GTK thread only. One settings object is kept, so that the backend follows changes.
  bool read_color_scheme() {
    if (!settings_) {
      GSettingsSchemaSource* source = g_settings_schema_source_get_default();
      if (!source) return false;
      GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
      if (!schema) return false;
      const bool has_key = g_settings_schema_has_key(schema, "color-scheme");
      if (has_key) settings_ = g_settings_new_full(schema, nullptr, nullptr);
      g_settings_schema_unref(schema);
      if (!settings_) return false;
    }
    gchar* scheme = g_settings_get_string(settings_, "color-scheme");
    const bool light = scheme && std::strcmp(scheme, "prefer-dark") != 0;
    g_free(scheme);
    return light;
  }

  GSettings* settings_ = nullptr;  // kept for the life of the program
  SimulatedDesktop fallback_;
};

// ---- the foreground window through a display connection of its own -------------------------------

std::mutex x_error_mutex;
Display* trapped_display = nullptr;  // errors on this connection are noted, not fatal
bool trapped_error = false;
int (*previous_handler)(Display*, XErrorEvent*) = nullptr;

int note_error(Display* display, XErrorEvent* event) {
  if (display == trapped_display) {
    trapped_error = true;
    return 0;
  }
  return previous_handler ? previous_handler(display, event) : 0;
}

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  for (char32_t c : text::decode(utf8)) {
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

class X11Foreground final : public ForegroundWindow {
 public:
  explicit X11Foreground(Display* display) : display_(display), root_(DefaultRootWindow(display)) {
    std::lock_guard lock(x_error_mutex);
    trapped_display = display_;
    previous_handler = XSetErrorHandler(note_error);
  }

  std::expected<std::optional<ForegroundInfo>, std::string> current() override {
    std::lock_guard lock(mutex_);
    const XID window = active_window();
    if (window == no_window) return std::optional<ForegroundInfo>{};
    ForegroundInfo info;
    info.title = to_utf16(title_of(window)).substr(0, max_title_units);
    info.process_id = static_cast<std::uint32_t>(cardinal(window, "_NET_WM_PID").value_or(0));
    if (info.process_id != 0) {
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink(fmt_proc(info.process_id), ec);
      if (!ec) info.process_path = to_utf16(exe.string());
    }
    info.rect = frame_rect(window);
    info.has_caption = has_caption(window);
    info.monitor = monitor_of(info.rect.value_or(ScreenRect{}));
    return std::optional<ForegroundInfo>(std::move(info));
  }

  std::expected<std::pair<std::int32_t, std::int32_t>, std::string> cursor_position() override {
    std::lock_guard lock(mutex_);
    XID root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display_, root_, &root, &child, &x, &y, &wx, &wy, &mask))
      return std::unexpected(std::string("the pointer is on another screen"));
    return std::pair<std::int32_t, std::int32_t>{x, y};
  }

  std::uint32_t own_process_id() override { return static_cast<std::uint32_t>(::getpid()); }

 private:
  static std::string fmt_proc(std::uint32_t pid) { return "/proc/" + std::to_string(pid) + "/exe"; }

  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  // The 32-bit items of a property (CARDINAL, WINDOW, ATOM...), none when it is missing.
  std::optional<std::vector<long>> longs(XID window, const char* name, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    trapped_error = false;
    const int read = XGetWindowProperty(display_, window, atom(name), 0, 64, False, type, &actual, &format,
                                        &count, &after, &data);
    std::optional<std::vector<long>> items;
    if (read == Success && !trapped_error && data && format == 32) {
      const long* values = reinterpret_cast<const long*>(data);
      items.emplace(values, values + count);
    }
    if (data) XFree(data);
    return items;
  }

  std::optional<long> cardinal(XID window, const char* name) {
    auto items = longs(window, name, XA_CARDINAL);
    if (!items || items->empty()) return std::nullopt;
    return items->front();
  }

  // The window manager's active window; without one, the top-level window holding the focus.
  XID active_window() {
    if (auto items = longs(root_, "_NET_ACTIVE_WINDOW", XA_WINDOW)) {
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
      trapped_error = false;
      if (!XQueryTree(display_, focus, &root, &parent, &children, &count) || trapped_error) return no_window;
      if (children) XFree(children);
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
    trapped_error = false;
    if (XGetWindowProperty(display_, window, atom("_NET_WM_NAME"), 0, 1024, False, atom("UTF8_STRING"),
                           &actual, &format, &count, &after, &data) == Success &&
        !trapped_error && data && format == 8) {
      title.assign(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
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
    trapped_error = false;
    if (!XGetWindowAttributes(display_, window, &attributes) || trapped_error) return std::nullopt;
    int x = 0, y = 0;
    XID child = 0;
    if (!XTranslateCoordinates(display_, window, root_, 0, 0, &x, &y, &child) || trapped_error)
      return std::nullopt;
    long left = 0, right = 0, top = 0, bottom = 0;
    if (auto extents = longs(window, "_NET_FRAME_EXTENTS", XA_CARDINAL); extents && extents->size() == 4) {
      left = (*extents)[0], right = (*extents)[1], top = (*extents)[2], bottom = (*extents)[3];
    }
    return ScreenRect{static_cast<std::int32_t>(x - left), static_cast<std::int32_t>(y - top),
                      static_cast<std::int32_t>(x + attributes.width + right),
                      static_cast<std::int32_t>(y + attributes.height + bottom)};
  }

  // A title bar: the window manager's frame has a top edge. Without frame extents, a full-screen
  // window and one that asks for no decorations have none.
  bool has_caption(XID window) {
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
      const long w = std::max(0, std::min(rect.right, r.right) - std::max(rect.left, r.left));
      const long h = std::max(0, std::min(rect.bottom, r.bottom) - std::max(rect.top, r.top));
      if (w * h > most) most = w * h, overlapped = r;
      if (m.primary && !primary) primary = r;
      if (!first) first = r;
    }
    if (monitors) XRRFreeMonitors(monitors);
    const int screen = DefaultScreen(display_);
    return overlapped.value_or(primary.value_or(
        first.value_or(ScreenRect{0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen)})));
  }

  std::mutex mutex_;
  Display* display_;
  XID root_;
};

}  // namespace

void set_gtk_thread(std::thread::id thread) { gtk_thread.store(thread); }

}  // namespace quillo::platform::webkitgtk

namespace quillo::platform {

std::shared_ptr<Desktop> make_system_desktop() { return std::make_shared<webkitgtk::GdkDesktop>(); }

std::shared_ptr<ForegroundWindow> make_system_foreground_window() {
  // The connection lives as long as the program.
  if (Display* display = XOpenDisplay(nullptr)) return std::make_shared<webkitgtk::X11Foreground>(display);
  return headless::make_foreground_stand_in();
}

}  // namespace quillo::platform
