// The X client of the Vezov window tests: windows of another program, and what the screen shows.
//   desktop_probe window <title> <width>x<height>+<x>+<y> <rrggbb> [fullscreen|undecorated|dock-bottom]
//       maps a window filled with the colour, prints "ready <window id>" once it is viewable and
//       "click <x> <y>" (screen pixels) for every button press it receives; ends when its standard
//       input closes. "fullscreen" asks the window manager for full screen; "undecorated" asks for
//       no frame; "dock-bottom" makes it a dock that keeps its height free at the bottom of the
//       screen (the window manager takes it out of the work area).
//   desktop_probe shot <file.png>        saves the whole screen
//   desktop_probe pixel <x> <y>          prints the screen's colour there as "rrggbb"
//   desktop_probe region <x> <y> <w> <h> [file.png]
//       prints the colours of that rectangle, row by row, as one line of "rrggbb" words, and saves
//       it as a picture when a file is named
//   desktop_probe geometry <window id>   prints "<x> <y> <width> <height> <viewable 0|1>"
//   desktop_probe close <window id>      asks the window manager to close the window, as a pager or
//       a title bar's close button does (_NET_CLOSE_WINDOW; the manager sends WM_DELETE_WINDOW)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "screen_shot.hpp"

namespace {

int ignore_error(Display*, XErrorEvent*) { return 0; }

void set_cardinals(Display* d, Window w, const char* name, const long* values, int count) {
  XChangeProperty(d, w, XInternAtom(d, name, False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values), count);
}

void set_atom(Display* d, Window w, const char* name, const char* value) {
  Atom a = XInternAtom(d, value, False);
  XChangeProperty(d, w, XInternAtom(d, name, False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&a), 1);
}

int run_window(Display* d, int argc, char** argv) {
  if (argc < 5) return 1;
  const std::string title = argv[2];
  unsigned width = 0, height = 0;
  int x = 0, y = 0;
  if (std::sscanf(argv[3], "%ux%u+%d+%d", &width, &height, &x, &y) != 4) return 1;
  const unsigned long colour = std::strtoul(argv[4], nullptr, 16);
  const std::string mode = argc > 5 ? argv[5] : "";

  const int screen = DefaultScreen(d);
  Window w = XCreateSimpleWindow(d, RootWindow(d, screen), x, y, width, height, 0, 0, colour);
  XStoreName(d, w, title.c_str());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  const long pid = getpid();
  set_cardinals(d, w, "_NET_WM_PID", &pid, 1);
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = x, hints.y = y, hints.width = static_cast<int>(width), hints.height = static_cast<int>(height);
  XSetWMNormalHints(d, w, &hints);
  if (mode == "fullscreen") set_atom(d, w, "_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN");
  if (mode == "undecorated") {
    const long motif[5] = {2, 0, 0, 0, 0};  // decorations: none
    Atom a = XInternAtom(d, "_MOTIF_WM_HINTS", False);
    XChangeProperty(d, w, a, a, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(motif), 5);
  }
  if (mode == "dock-bottom") {
    set_atom(d, w, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DOCK");
    const long strut[12] = {0, 0, 0, static_cast<long>(height),       0, 0, 0, 0,
                            0, 0, x, x + static_cast<long>(width) - 1};
    set_cardinals(d, w, "_NET_WM_STRUT_PARTIAL", strut, 12);
    set_cardinals(d, w, "_NET_WM_STRUT", strut, 4);
  }
  XSelectInput(d, w, ButtonPressMask | StructureNotifyMask | ExposureMask);
  XMapWindow(d, w);
  XFlush(d);

  bool announced = false;
  pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    while (XPending(d)) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == ButtonPress) {
        std::printf("click %d %d\n", event.xbutton.x_root, event.xbutton.y_root);
        std::fflush(stdout);
      }
      if (!announced && (event.type == MapNotify || event.type == Expose)) {
        announced = true;
        std::printf("ready %lu\n", w);
        std::fflush(stdout);
      }
    }
    if (poll(fds, 2, 1000) < 0) return 1;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[64];
      if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return 0;
    }
  }
}

bool save_shot(Display* d, const char* file) {
  GdkPixbuf* shot = grab_screen(d);
  if (!shot) return false;
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(shot, file, "png", &error, nullptr);
  if (error) g_error_free(error);
  g_object_unref(shot);
  return saved;
}

int run(Display* d, int argc, char** argv) {
  const std::string verb = argv[1];
  if (verb == "window") return run_window(d, argc, argv);
  if (verb == "shot" && argc == 3) return save_shot(d, argv[2]) ? 0 : 1;
  if (verb == "pixel" && argc == 4) {
    const int screen = DefaultScreen(d);
    XImage* image =
        XGetImage(d, RootWindow(d, screen), std::atoi(argv[2]), std::atoi(argv[3]), 1, 1, AllPlanes, ZPixmap);
    if (!image) return 1;
    std::printf("%06lx\n", XGetPixel(image, 0, 0) & 0xFFFFFF);
    XDestroyImage(image);
    return 0;
  }
  if (verb == "region" && (argc == 6 || argc == 7)) {
    GdkPixbuf* shot = grab_screen(d);
    if (!shot) return 1;
    const int x = std::atoi(argv[2]), y = std::atoi(argv[3]), w = std::atoi(argv[4]), h = std::atoi(argv[5]);
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > gdk_pixbuf_get_width(shot) ||
        y + h > gdk_pixbuf_get_height(shot)) {
      g_object_unref(shot);
      return 1;
    }
    GdkPixbuf* part = gdk_pixbuf_new_subpixbuf(shot, x, y, w, h);
    const guchar* pixels = gdk_pixbuf_get_pixels(part);
    const int stride = gdk_pixbuf_get_rowstride(part);
    for (int row = 0; row < h; ++row) {
      for (int col = 0; col < w; ++col) {
        const guchar* p = pixels + row * stride + col * 3;
        std::printf("%s%02x%02x%02x", row == 0 && col == 0 ? "" : " ", p[0], p[1], p[2]);
      }
    }
    std::printf("\n");
    bool saved = true;
    if (argc == 7) {
      GError* error = nullptr;
      saved = gdk_pixbuf_save(part, argv[6], "png", &error, nullptr);
      if (error) g_error_free(error);
    }
    g_object_unref(part);
    g_object_unref(shot);
    return saved ? 0 : 1;
  }
  if (verb == "geometry" && argc == 3) {
    const Window w = std::strtoul(argv[2], nullptr, 0);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, w, &attributes)) return 1;
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    std::printf("%d %d %d %d %d\n", x, y, attributes.width, attributes.height,
                attributes.map_state == IsViewable ? 1 : 0);
    return 0;
  }
  if (verb == "close" && argc == 3) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = std::strtoul(argv[2], nullptr, 0);
    event.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // from a pager: the user's own request
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(d, False);
    return 0;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "desktop_probe: no display\n");
    return 1;
  }
  XSetErrorHandler(ignore_error);
  const int status = run(d, argc, argv);
  XCloseDisplay(d);
  return status;
}
