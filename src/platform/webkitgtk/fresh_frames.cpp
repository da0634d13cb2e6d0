#include "platform/webkitgtk/fresh_frames.hpp"

#include <webkit2/webkit2.h>

#include <cstdlib>

namespace quillo::platform::webkitgtk {

namespace {

// How far a colour channel of a new picture may be from the one shown before they differ: WebKit
// may round a picture of the same page differently from one time to the next.
constexpr int channel_slack = 2;

struct FreshFrames {
  GtkWidget* view = nullptr;
  cairo_surface_t* picture = nullptr;  // the page's own latest picture, shown while it fits
  GCancellable* asked = nullptr;       // the next picture being made
  bool again = false;                  // the page changed while it was being made
  bool changed = false;                // the view's window was invalidated since the last ask
  bool redrawing = false;              // the view is being invalidated for a new picture
};

void cancel_asked(FreshFrames& fresh) {
  fresh.again = false;
  if (!fresh.asked) return;
  g_cancellable_cancel(fresh.asked);
  g_object_unref(fresh.asked);
  fresh.asked = nullptr;
}

// Forgets the picture shown (and the one being made): the view shows WebKit's copy again until the
// next picture comes.
void forget(FreshFrames& fresh) {
  cancel_asked(fresh);
  if (fresh.picture) cairo_surface_destroy(fresh.picture);
  fresh.picture = nullptr;
}

void free_fresh(gpointer data) {
  auto* fresh = static_cast<FreshFrames*>(data);
  forget(*fresh);
  delete fresh;
}

// Whether `picture` has the view's size in device pixels.
bool fits(cairo_surface_t* picture, GtkWidget* view) {
  const int scale = gtk_widget_get_scale_factor(view);
  return cairo_image_surface_get_width(picture) == gtk_widget_get_allocated_width(view) * scale &&
         cairo_image_surface_get_height(picture) == gtk_widget_get_allocated_height(view) * scale;
}

// Whether two pictures hold the same pixels, give or take rounding.
bool same_pictures(cairo_surface_t* a, cairo_surface_t* b) {
  const int width = cairo_image_surface_get_width(a);
  const int height = cairo_image_surface_get_height(a);
  if (width != cairo_image_surface_get_width(b) || height != cairo_image_surface_get_height(b)) return false;
  const unsigned char* data_a = cairo_image_surface_get_data(a);
  const unsigned char* data_b = cairo_image_surface_get_data(b);
  const int stride_a = cairo_image_surface_get_stride(a);
  const int stride_b = cairo_image_surface_get_stride(b);
  for (int y = 0; y < height; ++y) {
    const unsigned char* row_a = data_a + y * stride_a;
    const unsigned char* row_b = data_b + y * stride_b;
    for (int i = 0; i < width * 4; ++i) {
      if (std::abs(int(row_a[i]) - int(row_b[i])) > channel_slack) return false;
    }
  }
  return true;
}

// The snapshot `page` as an image of its own pixels, drawn at the view's scale.
cairo_surface_t* as_picture(cairo_surface_t* page, int scale) {
  if (cairo_surface_get_type(page) != CAIRO_SURFACE_TYPE_IMAGE) return nullptr;
  const int width = cairo_image_surface_get_width(page);
  const int height = cairo_image_surface_get_height(page);
  cairo_surface_set_device_scale(page, 1, 1);
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(image);
  cairo_set_source_surface(cr, page, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(image);
  cairo_surface_set_device_scale(image, scale, scale);
  return image;
}

void ask(FreshFrames& fresh);

// Draws the view again for a picture of its own: no change of the page.
void redraw(FreshFrames& fresh) {
  fresh.redrawing = true;
  gtk_widget_queue_draw(fresh.view);
  fresh.redrawing = false;
}

// The page's own picture has come: drawn when it differs from the one shown; asked for again when
// the page changed meanwhile.
void taken(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  cairo_surface_t* page = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error) g_error_free(error);
  if (cancelled) return;  // `data` may be gone: the view left its window
  auto& fresh = *static_cast<FreshFrames*>(data);
  g_clear_object(&fresh.asked);
  cairo_surface_t* picture = page ? as_picture(page, gtk_widget_get_scale_factor(fresh.view)) : nullptr;
  if (page) cairo_surface_destroy(page);
  if (!picture) {
    // No picture of the page now (it is loading, say): WebKit's own copy is shown meanwhile.
    if (fresh.picture) {
      forget(fresh);
      redraw(fresh);
    }
  } else if (fresh.picture && same_pictures(picture, fresh.picture)) {
    cairo_surface_destroy(picture);
  } else {
    if (fresh.picture) cairo_surface_destroy(fresh.picture);
    fresh.picture = picture;
    redraw(fresh);
  }
  if (fresh.again) {
    fresh.again = false;
    ask(fresh);
  }
}

// Asks for the page's own picture, or for another once the one being made has come.
void ask(FreshFrames& fresh) {
  if (!gtk_widget_get_mapped(fresh.view)) return;
  if (fresh.asked) {
    fresh.again = true;
    return;
  }
  fresh.asked = g_cancellable_new();
  webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(fresh.view), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, fresh.asked, taken, &fresh);
}

// After WebKit has drawn its copy: the page's own picture over it, and the next one asked for when
// the page changed.
gboolean drawn(GtkWidget* view, cairo_t* cr, gpointer data) {
  auto& fresh = *static_cast<FreshFrames*>(data);
  if (fresh.picture && fits(fresh.picture, view)) {
    cairo_save(cr);
    cairo_set_source_surface(cr, fresh.picture, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  if (fresh.changed) {
    fresh.changed = false;
    ask(fresh);
  }
  return FALSE;
}

// WebKit invalidates the view's window where its copy changed (the window system where the window
// was uncovered); the view's own redraws for a new picture are no change.
void invalidated(GdkWindow* window, cairo_region_t*) {
  auto* fresh = static_cast<FreshFrames*>(g_object_get_data(G_OBJECT(window), "quillo-fresh-frames"));
  if (fresh && !fresh->redrawing) fresh->changed = true;
}

void realized(GtkWidget* view, gpointer data) {
  GdkWindow* window = gtk_widget_get_window(view);
  g_object_set_data(G_OBJECT(window), "quillo-fresh-frames", data);
  gdk_window_set_invalidate_handler(window, invalidated);
  static_cast<FreshFrames*>(data)->changed = true;
}

void unrealized(GtkWidget* view, gpointer data) {
  GdkWindow* window = gtk_widget_get_window(view);
  gdk_window_set_invalidate_handler(window, nullptr);
  g_object_set_data(G_OBJECT(window), "quillo-fresh-frames", nullptr);
  forget(*static_cast<FreshFrames*>(data));
}

// A picture of another size, or one from before the view was hidden (the page may have changed
// while WebKit drew nothing), is not shown again.
void resized(GtkWidget* view, GdkRectangle*, gpointer data) {
  auto& fresh = *static_cast<FreshFrames*>(data);
  if (fresh.picture && !fits(fresh.picture, view)) forget(fresh);
}

void unmapped(GtkWidget*, gpointer data) { forget(*static_cast<FreshFrames*>(data)); }

}  // namespace

void keep_frames_fresh(GtkWidget* view) {
  auto* fresh = new FreshFrames{.view = view};
  g_object_set_data_full(G_OBJECT(view), "quillo-fresh-frames", fresh, free_fresh);
  g_signal_connect_after(view, "draw", G_CALLBACK(drawn), fresh);
  g_signal_connect_after(view, "size-allocate", G_CALLBACK(resized), fresh);
  g_signal_connect(view, "unmap", G_CALLBACK(unmapped), fresh);
  g_signal_connect_after(view, "realize", G_CALLBACK(realized), fresh);
  g_signal_connect(view, "unrealize", G_CALLBACK(unrealized), fresh);
  if (gtk_widget_get_realized(view)) realized(view, fresh);
}

}  // namespace quillo::platform::webkitgtk
