#include "platform/webkitgtk/fresh_frames.hpp"

#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdlib>

namespace quillo::platform::webkitgtk {

namespace {

// How long a view stays still (no draw) before its picture is drawn afresh, or checked.
constexpr guint still_ms = 100;
// The window's drawing waits this long after a renewal, so that the old picture is not drawn at
// the new allocation (one pixel off) before WebKit's fresh one has come.
constexpr guint held_ms = 60;
// Renewals in a row without a change of the page in between: a picture that never matches the
// page's own (a page that draws differently each time) is left as it is then.
constexpr int most_renewals = 3;
// How far a colour channel of the view's picture may be from the page's own before they differ.
constexpr int channel_slack = 2;

struct FreshFrames {
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  guint still_timer = 0;
  guint hold_timer = 0;
  GCancellable* check = nullptr;  // the page's own picture being made, for the check
  unsigned long draws = 0;        // the view's draws so far
  bool renewing = false;          // a renewal's draws are coming
  int renewals_in_row = 0;
};

gboolean release(gpointer data) {
  auto& fresh = *static_cast<FreshFrames*>(data);
  fresh.hold_timer = 0;
  if (GdkWindow* surface = gtk_widget_get_window(fresh.window)) gdk_window_thaw_updates(surface);
  return G_SOURCE_REMOVE;
}

void cancel_check(FreshFrames& fresh) {
  if (!fresh.check) return;
  g_cancellable_cancel(fresh.check);
  g_object_unref(fresh.check);
  fresh.check = nullptr;
}

// Before the view leaves its window's surface (the window goes, or the program ends): no check or
// renewal is pending and the window draws again.
void stop(GtkWidget*, gpointer data) {
  auto& fresh = *static_cast<FreshFrames*>(data);
  cancel_check(fresh);
  if (fresh.still_timer) g_source_remove(fresh.still_timer);
  fresh.still_timer = 0;
  if (fresh.hold_timer) {
    g_source_remove(fresh.hold_timer);
    release(&fresh);
  }
}

void free_fresh(gpointer data) {
  auto* fresh = static_cast<FreshFrames*>(data);
  stop(nullptr, fresh);
  delete fresh;
}

// Switches the view between its two allocations, which makes WebKit draw the page afresh.
void renew(FreshFrames& fresh) {
  GtkAllocation now{};
  gtk_widget_get_allocation(fresh.view, &now);
  const int width = gtk_widget_get_allocated_width(fresh.window);
  const int height = gtk_widget_get_allocated_height(fresh.window);
  GtkAllocation next{0, 0, width, height};
  if (now.y == 0) next = GtkAllocation{0, -1, width, height + 1};
  GdkWindow* surface = gtk_widget_get_window(fresh.window);
  if (surface && fresh.hold_timer == 0) {
    gdk_window_freeze_updates(surface);
    fresh.hold_timer = g_timeout_add(held_ms, release, &fresh);
  }
  fresh.renewing = true;
  ++fresh.renewals_in_row;
  gtk_widget_size_allocate(fresh.view, &next);
}

// The picture the view shows now (WebKit's copy), at the view's size.
cairo_surface_t* shown_picture(GtkWidget* view) {
  const int width = gtk_widget_get_allocated_width(view);
  const int height = gtk_widget_get_allocated_height(view);
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(image);
  GTK_WIDGET_GET_CLASS(view)->draw(view, cr);
  cairo_destroy(cr);
  cairo_surface_flush(image);
  return image;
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

// `surface` as an image of its own size.
cairo_surface_t* as_image(cairo_surface_t* surface, int width, int height) {
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(image);
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(image);
  return image;
}

struct Check {
  FreshFrames* fresh;
  unsigned long draws;  // the view's draws when the check began
};

// The page's own picture has come: where the view shows another one, it is drawn afresh again.
void checked(GObject* source, GAsyncResult* result, gpointer data) {
  auto* check = static_cast<Check*>(data);
  GError* error = nullptr;
  cairo_surface_t* page = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error) g_error_free(error);
  if (cancelled) {
    delete check;
    return;
  }
  FreshFrames& fresh = *check->fresh;
  g_clear_object(&fresh.check);
  // A draw since the check began brings a check of its own.
  const bool current = page && check->draws == fresh.draws && gtk_widget_get_mapped(fresh.view);
  delete check;
  if (!current) {
    if (page) cairo_surface_destroy(page);
    return;
  }
  cairo_surface_t* shown = shown_picture(fresh.view);
  cairo_surface_t* own =
      as_image(page, cairo_image_surface_get_width(shown), cairo_image_surface_get_height(shown));
  const bool same = cairo_image_surface_get_width(shown) == gtk_widget_get_allocated_width(fresh.view) &&
                    same_pictures(shown, own);
  cairo_surface_destroy(own);
  cairo_surface_destroy(shown);
  cairo_surface_destroy(page);
  if (same) {
    fresh.renewing = false;
    fresh.renewals_in_row = 0;
  } else if (fresh.renewals_in_row < most_renewals) {
    renew(fresh);
  } else {
    fresh.renewing = false;
  }
}

// The view has been still for a moment after a draw. After a change of the page it is drawn
// afresh; after a renewal its picture is compared with the page's own, which WebKit draws afresh
// for the purpose, as WebKit may have laid another update over the fresh picture. A view that is
// not on screen is left for the draw that shows it again: WebKit draws nothing while the view is
// hidden.
gboolean still(gpointer data) {
  auto& fresh = *static_cast<FreshFrames*>(data);
  fresh.still_timer = 0;
  if (!gtk_widget_get_mapped(fresh.view)) return G_SOURCE_REMOVE;
  cancel_check(fresh);
  if (!fresh.renewing) {
    renew(fresh);
    return G_SOURCE_REMOVE;
  }
  fresh.check = g_cancellable_new();
  webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(fresh.view), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, fresh.check, checked,
                               new Check{&fresh, fresh.draws});
  return G_SOURCE_REMOVE;
}

gboolean drawn(GtkWidget*, cairo_t*, gpointer data) {
  auto& fresh = *static_cast<FreshFrames*>(data);
  ++fresh.draws;
  if (!fresh.renewing) fresh.renewals_in_row = 0;
  if (fresh.still_timer) g_source_remove(fresh.still_timer);
  fresh.still_timer = g_timeout_add(still_ms, still, &fresh);
  return FALSE;
}

}  // namespace

void keep_frames_fresh(GtkWidget* window, GtkWidget* view) {
  auto* fresh = new FreshFrames{.window = window, .view = view};
  g_object_set_data_full(G_OBJECT(view), "quillo-fresh-frames", fresh, free_fresh);
  g_signal_connect_after(view, "draw", G_CALLBACK(drawn), fresh);
  g_signal_connect(view, "unrealize", G_CALLBACK(stop), fresh);
}

}  // namespace quillo::platform::webkitgtk
