#include "platform/webkitgtk/window_shape.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shapeconst.h>
#include <gdk/gdkx.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace quillo::platform::webkitgtk {

namespace {

// Pixels at least this opaque belong to the shape: the resting pill (42 % opaque) does, the faint
// edge of a shadow does not.
constexpr std::uint32_t shape_alpha = 64;

using Rectangles = std::vector<XRectangle>;

// One window's shapes, owned by its GTK window. They are set on the X window itself, behind GDK's
// back: GDK would clip its own drawing to a bounding shape, and a window shaped to nothing yet
// would never be drawn.
struct Shapes {
  GtkWidget* window = nullptr;
  std::optional<Rectangles> painted;  // the bounding shape; none: the whole window
  bool passes_pointer = false;
  GdkScreen* screen = nullptr;
  gulong composited_handler = 0;
};

void free_shapes(gpointer data) {
  auto* shapes = static_cast<Shapes*>(data);
  if (shapes->composited_handler) g_signal_handler_disconnect(shapes->screen, shapes->composited_handler);
  delete shapes;
}

Shapes& shapes_of(GtkWidget* window) {
  auto* shapes = static_cast<Shapes*>(g_object_get_data(G_OBJECT(window), "quillo-shapes"));
  if (!shapes) {
    shapes = new Shapes{.window = window};
    g_object_set_data_full(G_OBJECT(window), "quillo-shapes", shapes, free_shapes);
  }
  return *shapes;
}

// Regions of XFixes 2 set the shapes; the program has one display.
bool has_xfixes(Display* display) {
  static const bool found = [display] {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    return XFixesQueryExtension(display, &event_base, &error_base) &&
           XFixesQueryVersion(display, &major, &minor) && major >= 2;
  }();
  return found;
}

// Where there are no X shapes to set, GDK's input shape still lets the pointer through.
void apply_gdk_input(GdkWindow* surface, bool passes_pointer) {
  cairo_region_t* none = passes_pointer ? cairo_region_create() : nullptr;
  gdk_window_input_shape_combine_region(surface, none, 0, 0);
  if (none) cairo_region_destroy(none);
}

// Sets one shape of the X window: the rectangles, or the whole window when there are none.
void set_x_shape(Display* display, Window window, int kind, const Rectangles* rectangles) {
  XserverRegion region = None;
  if (rectangles) {
    region = XFixesCreateRegion(display, const_cast<XRectangle*>(rectangles->data()),
                                static_cast<int>(rectangles->size()));
  }
  XFixesSetWindowShapeRegion(display, window, kind, 0, 0, region);
  if (region != None) XFixesDestroyRegion(display, region);
}

// The bounding shape is the painted one; the input shape follows it, except while the pointer
// passes through (no input shape at all).
void apply(Shapes& shapes) {
  gtk_widget_realize(shapes.window);
  GdkWindow* surface = gtk_widget_get_window(shapes.window);
  if (!surface) return;
  if (!GDK_IS_X11_WINDOW(surface) || !has_xfixes(GDK_WINDOW_XDISPLAY(surface))) {
    apply_gdk_input(surface, shapes.passes_pointer);
    return;
  }
  Display* display = GDK_WINDOW_XDISPLAY(surface);
  const Window window = GDK_WINDOW_XID(surface);
  const Rectangles* painted = shapes.painted ? &*shapes.painted : nullptr;
  const Rectangles none;
  set_x_shape(display, window, ShapeBounding, painted);
  set_x_shape(display, window, ShapeInput, shapes.passes_pointer ? &none : painted);
  XFlush(display);
}

// The pixels of `image` (device pixels, `scale` to a logical one) opaque enough to show, in
// logical pixels, one run of a row at a time.
Rectangles painted_rectangles(cairo_surface_t* image, int scale) {
  Rectangles runs;
  const int width = cairo_image_surface_get_width(image);
  const int height = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  for (int y = 0; y < height; y += scale) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    for (int x = 0; x < width;) {
      if ((row[x] >> 24) < shape_alpha) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < width && (row[x] >> 24) >= shape_alpha) ++x;
      const int left = start / scale;
      runs.push_back(XRectangle{static_cast<short>(left), static_cast<short>(y / scale),
                                static_cast<unsigned short>((x + scale - 1) / scale - left), 1});
    }
  }
  return runs;
}

bool same(const Rectangles& a, const Rectangles& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].width != b[i].width || a[i].height != b[i].height)
      return false;
  }
  return true;
}

void set_painted(Shapes& shapes, std::optional<Rectangles> painted) {
  if (shapes.painted.has_value() == painted.has_value() && (!painted || same(*shapes.painted, *painted)))
    return;
  shapes.painted = std::move(painted);
  apply(shapes);
}

// Without a compositor the window is painted into a picture of its own first, whose opaque pixels
// become its shape, and then onto the screen.
gboolean draw_shaped(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto& shapes = *static_cast<Shapes*>(data);
  if (gdk_screen_is_composited(gtk_widget_get_screen(widget))) return FALSE;
  const int scale = gtk_widget_get_scale_factor(widget);
  const int width = gtk_widget_get_allocated_width(widget) * scale;
  const int height = gtk_widget_get_allocated_height(widget) * scale;
  if (width <= 0 || height <= 0) return FALSE;
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_surface_set_device_scale(image, scale, scale);
  cairo_t* picture = cairo_create(image);
  GTK_WIDGET_GET_CLASS(widget)->draw(widget, picture);
  cairo_destroy(picture);
  cairo_surface_flush(image);
  set_painted(shapes, painted_rectangles(image, scale));
  cairo_save(cr);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(image);
  return TRUE;
}

// A compositor came (the window is unshaped) or went (the next drawing shapes it).
void composited_changed(GdkScreen* screen, gpointer data) {
  auto& shapes = *static_cast<Shapes*>(data);
  if (gdk_screen_is_composited(screen)) set_painted(shapes, std::nullopt);
  gtk_widget_queue_draw(shapes.window);
}

}  // namespace

void shape_to_paint_without_compositor(GtkWidget* window) {
  Shapes& shapes = shapes_of(window);
  if (shapes.composited_handler) return;
  shapes.screen = gtk_widget_get_screen(window);
  shapes.composited_handler =
      g_signal_connect(shapes.screen, "composited-changed", G_CALLBACK(composited_changed), &shapes);
  g_signal_connect(window, "draw", G_CALLBACK(draw_shaped), &shapes);
}

void set_window_passes_pointer(GtkWidget* window, bool pass) {
  Shapes& shapes = shapes_of(window);
  shapes.passes_pointer = pass;
  apply(shapes);
}

}  // namespace quillo::platform::webkitgtk
