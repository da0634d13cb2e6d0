#include "platform/webkitgtk/fresh_frames.hpp"

namespace quillo::platform::webkitgtk {

namespace {

// How long a view stays still (no draw) after a change before its picture is drawn afresh.
constexpr guint still_ms = 100;
// The window's drawing waits this long after a renewal, so that the old picture is not drawn at
// the new allocation (one pixel off) before WebKit's fresh one has come.
constexpr guint held_ms = 60;
// Renewals in a row, each drawn more than once, before the view is left as it is until the page
// changes again: a machine too loaded to bring the fresh picture within the hold would otherwise
// renew without end.
constexpr int most_renewals = 4;

struct FreshFrames {
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  guint still_timer = 0;
  guint hold_timer = 0;
  bool changed = false;   // the page drew a change since the last renewal
  bool renewing = false;  // a renewal's draws are coming
  int renewal_draws = 0;  // the draws since the last renewal
  int renewals_in_row = 0;
};

gboolean release(gpointer data) {
  auto& fresh = *static_cast<FreshFrames*>(data);
  fresh.hold_timer = 0;
  if (GdkWindow* surface = gtk_widget_get_window(fresh.window)) gdk_window_thaw_updates(surface);
  return G_SOURCE_REMOVE;
}

// Before the view leaves its window's surface (the window goes, or the program ends): no renewal
// is pending and the window draws again.
void stop(GtkWidget*, gpointer data) {
  auto& fresh = *static_cast<FreshFrames*>(data);
  if (fresh.still_timer) g_source_remove(fresh.still_timer);
  fresh.still_timer = 0;
  if (fresh.hold_timer) {
    g_source_remove(fresh.hold_timer);
    release(&fresh);
  }
}

gboolean still(gpointer data);

void free_fresh(gpointer data) {
  auto* fresh = static_cast<FreshFrames*>(data);
  if (fresh->still_timer) g_source_remove(fresh->still_timer);
  if (fresh->hold_timer) g_source_remove(fresh->hold_timer);
  delete fresh;
}

// Switches the view between its two allocations, which makes WebKit draw the page afresh; the
// renewal's draws are over once the view has been still again (also when nothing was drawn).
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
  fresh.changed = false;
  fresh.renewing = true;
  fresh.renewal_draws = 0;
  ++fresh.renewals_in_row;
  fresh.still_timer = g_timeout_add(still_ms, still, &fresh);
  gtk_widget_size_allocate(fresh.view, &next);
}

// The view has been still for a moment. A change is drawn afresh; so is a renewal drawn more than
// once, as WebKit may have laid a second update of the page over the fresh picture. A view that is
// not on screen keeps its change for the draw that shows it again: WebKit draws nothing while the
// view is hidden.
gboolean still(gpointer data) {
  auto& fresh = *static_cast<FreshFrames*>(data);
  fresh.still_timer = 0;
  const bool overdrawn = fresh.renewing && fresh.renewal_draws > 1 && fresh.renewals_in_row < most_renewals;
  fresh.renewing = false;
  if ((fresh.changed || overdrawn) && gtk_widget_get_mapped(fresh.view)) renew(fresh);
  return G_SOURCE_REMOVE;
}

gboolean drawn(GtkWidget*, cairo_t*, gpointer data) {
  auto& fresh = *static_cast<FreshFrames*>(data);
  if (fresh.renewing) {
    ++fresh.renewal_draws;
  } else {
    fresh.changed = true;
    fresh.renewals_in_row = 0;
  }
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
