// The screenshot tool of the desktop-window tests: waits for a viewable top-level window with a
// given title on the X display, then saves the whole screen as a PNG and an enlarged copy of the
// window's part for text recognition.
//   screen_grab <title> <seconds> <screen.png> <ocr.png>
// Exit codes: 0 saved; 2 no such window in time; 3 the window is blank (one colour); 1 other errors.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "screen_shot.hpp"
#include "support/eventually.hpp"

namespace {

// A window may go between the listing of the root's children and the reading of its attributes:
// that error only skips it (Xlib's own handler would end the program).
int ignore_error(Display*, XErrorEvent*) { return 0; }

std::string title_of(Display* display, Window window) {
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
      title = name;
      XFree(name);
    }
  }
  return title;
}

// The first viewable child of the root (or a child of one, under a window manager) with the title.
bool find_window(Display* display, const std::string& wanted, XWindowAttributes& found) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return false;
  bool hit = false;
  for (unsigned int i = 0; i < count && !hit; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
      continue;
    if (title_of(display, children[i]) == wanted) {
      found = attributes;
      hit = true;
    }
  }
  if (children) XFree(children);
  return hit;
}

// A GdkPixbuf, unreferenced when it goes.
struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

bool save_png(GdkPixbuf* pixbuf, const char* path) {
  GError* error = nullptr;
  if (gdk_pixbuf_save(pixbuf, path, "png", &error, nullptr)) return true;
  std::fprintf(stderr, "screen_grab: %s\n", error->message);
  g_error_free(error);
  return false;
}

int grab(Display* display, char** argv) {
  XWindowAttributes window{};
  const auto found = [&] { return find_window(display, argv[1], window); };
  if (!quillo::test::eventually(found, std::chrono::seconds(std::atoi(argv[2])),
                                std::chrono::milliseconds(100))) {
    std::fprintf(stderr, "screen_grab: no window \"%s\"\n", argv[1]);
    return 2;
  }
  const int screen_w = DisplayWidth(display, DefaultScreen(display));
  const int screen_h = DisplayHeight(display, DefaultScreen(display));
  const Pixbuf shot(grab_screen(display));
  if (!shot) return 1;
  if (!save_png(shot.get(), argv[3])) return 1;
  // The window's part, clipped to the screen.
  const int x0 = std::max(0, window.x), y0 = std::max(0, window.y);
  const int w = std::min(screen_w, window.x + window.width) - x0;
  const int h = std::min(screen_h, window.y + window.height) - y0;
  if (w <= 0 || h <= 0) return 3;
  const Pixbuf part(gdk_pixbuf_new_subpixbuf(shot.get(), x0, y0, w, h));
  bool one_colour = true;
  const guchar* first = gdk_pixbuf_get_pixels(part.get());
  const int part_stride = gdk_pixbuf_get_rowstride(part.get());
  for (int y = 0; y < h && one_colour; ++y) {
    const guchar* row = first + y * part_stride;
    for (int x = 0; x < w; ++x) {
      if (std::memcmp(row + x * 3, first, 3) != 0) {
        one_colour = false;
        break;
      }
    }
  }
  if (one_colour) {
    std::fprintf(stderr, "screen_grab: the window is blank\n");
    return 3;
  }
  // Small muted text reads best enlarged, in black on white.
  const Pixbuf large(gdk_pixbuf_scale_simple(part.get(), w * 4, h * 4, GDK_INTERP_BILINEAR));
  guchar* big = gdk_pixbuf_get_pixels(large.get());
  const int big_stride = gdk_pixbuf_get_rowstride(large.get());
  for (int y = 0; y < h * 4; ++y) {
    for (int x = 0; x < w * 4; ++x) {
      guchar* p = big + y * big_stride + x * 3;
      const int luminance = (p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000;
      p[0] = p[1] = p[2] = luminance < 200 ? 0 : 255;
    }
  }
  if (!save_png(large.get(), argv[4])) return 1;
  std::printf("window %dx%d at %d,%d\n", window.width, window.height, window.x, window.y);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: screen_grab <title> <seconds> <screen.png> <ocr.png>\n");
    return 1;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "screen_grab: no display\n");
    return 1;
  }
  XSetErrorHandler(ignore_error);
  const int result = grab(display, argv);
  XCloseDisplay(display);
  return result;
}
