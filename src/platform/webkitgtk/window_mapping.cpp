#include "platform/webkitgtk/window_mapping.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <optional>

namespace quillo::platform::webkitgtk {

namespace {

// A manager that never answers (or one that keeps a window unmapped, as an iconified one) does
// not keep the window's next change waiting longer than this.
constexpr guint answer_ms = 1000;

enum class Mapping {
  hidden,
  // Shown, but not yet mapped by X (a window manager takes the window in first).
  mapping,
  shown,
  // Hidden, but not yet withdrawn by the window manager.
  withdrawing,
};

struct Toplevel {
  GtkWidget* window = nullptr;
  Mapping now = Mapping::hidden;
  bool wanted = false;
  guint answer_timer = 0;
  guint next_step = 0;            // the idle call of advance() after an answer
  GdkWindow* filtered = nullptr;  // the surface whose X events are watched
};

void advance(Toplevel& top);

// The awaited answer has come (or will not come): the window is shown or hidden.
void settle(Toplevel& top) {
  if (top.answer_timer) g_source_remove(top.answer_timer);
  top.answer_timer = 0;
  if (top.now == Mapping::mapping) top.now = Mapping::shown;
  if (top.now == Mapping::withdrawing) top.now = Mapping::hidden;
}

gboolean unanswered(gpointer data) {
  auto& top = *static_cast<Toplevel*>(data);
  top.answer_timer = 0;
  settle(top);
  advance(top);
  return G_SOURCE_REMOVE;
}

void wait_for_answer(Toplevel& top, Mapping waiting) {
  top.now = waiting;
  if (top.answer_timer) g_source_remove(top.answer_timer);
  top.answer_timer = g_timeout_add(answer_ms, unanswered, &top);
}

// The window manager's state of the window (WM_STATE): none when no manager has it.
std::optional<long> manager_state(GtkWidget* window) {
  GdkWindow* surface = gtk_widget_get_window(window);
  if (!surface || !GDK_IS_X11_WINDOW(surface)) return std::nullopt;
  GdkDisplay* display = gdk_window_get_display(surface);
  const Atom wm_state = gdk_x11_get_xatom_by_name_for_display(display, "WM_STATE");
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(display);
  const int status = XGetWindowProperty(GDK_WINDOW_XDISPLAY(surface), GDK_WINDOW_XID(surface), wm_state, 0, 1,
                                        False, AnyPropertyType, &type, &format, &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(display);
  std::optional<long> state;
  if (status == Success && type != None)
    state = data && format == 32 && count == 1 ? *reinterpret_cast<long*>(data) : NormalState;
  if (data) XFree(data);
  return state;
}

// Whether a window manager has the window and will withdraw it when it is hidden.
bool managed(GtkWidget* window) {
  const std::optional<long> state = manager_state(window);
  return state && *state != WithdrawnState;
}

// Does what is wanted once the last change is done.
void advance(Toplevel& top) {
  if (top.now == Mapping::mapping || top.now == Mapping::withdrawing) return;
  // GTK may have shown the window by other means (presenting it).
  top.now = gtk_widget_get_visible(top.window) ? Mapping::shown : Mapping::hidden;
  if (top.wanted && top.now == Mapping::hidden) {
    gtk_widget_show(top.window);
    // The X server's map notification says when the map is done (with a manager, once it has
    // taken the window in).
    if (top.filtered)
      wait_for_answer(top, Mapping::mapping);
    else
      top.now = Mapping::shown;
  } else if (!top.wanted && top.now == Mapping::shown) {
    const bool withdrawn_by_manager = managed(top.window);
    gtk_widget_hide(top.window);
    if (withdrawn_by_manager)
      wait_for_answer(top, Mapping::withdrawing);
    else
      top.now = Mapping::hidden;
  }
}

gboolean advance_later(gpointer data) {
  auto& top = *static_cast<Toplevel*>(data);
  top.next_step = 0;
  advance(top);
  return G_SOURCE_REMOVE;
}

// The window's X events: its map done, and WM_STATE removed (or Withdrawn) by the manager.
GdkFilterReturn watch(GdkXEvent* native, GdkEvent*, gpointer data) {
  auto& top = *static_cast<Toplevel*>(data);
  const XEvent& event = *static_cast<XEvent*>(native);
  bool answered = false;
  if (event.type == MapNotify) {
    answered = top.now == Mapping::mapping;
  } else if (event.type == PropertyNotify && top.now == Mapping::withdrawing) {
    const Atom wm_state =
        gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(top.filtered), "WM_STATE");
    answered = event.xproperty.atom == wm_state && !managed(top.window);
  }
  if (answered) {
    settle(top);
    // The next show or hide runs from the main loop, not inside GDK's event filter.
    if (!top.next_step) top.next_step = g_idle_add_full(G_PRIORITY_HIGH_IDLE, advance_later, &top, nullptr);
  }
  return GDK_FILTER_CONTINUE;
}

void realized(GtkWidget* window, gpointer data) {
  auto& top = *static_cast<Toplevel*>(data);
  GdkWindow* surface = gtk_widget_get_window(window);
  if (!surface || !GDK_IS_X11_WINDOW(surface) || top.filtered) return;
  top.filtered = surface;
  gdk_window_add_filter(surface, watch, &top);
}

void unrealized(GtkWidget*, gpointer data) {
  auto& top = *static_cast<Toplevel*>(data);
  if (top.filtered) gdk_window_remove_filter(top.filtered, watch, &top);
  top.filtered = nullptr;
  settle(top);
}

void free_toplevel(gpointer data) {
  auto* top = static_cast<Toplevel*>(data);
  if (top->answer_timer) g_source_remove(top->answer_timer);
  if (top->next_step) g_source_remove(top->next_step);
  delete top;
}

Toplevel& toplevel_of(GtkWidget* window) {
  auto* top = static_cast<Toplevel*>(g_object_get_data(G_OBJECT(window), "quillo-mapping"));
  if (!top) {
    top = new Toplevel{.window = window};
    top->now = gtk_widget_get_visible(window) ? Mapping::shown : Mapping::hidden;
    g_object_set_data_full(G_OBJECT(window), "quillo-mapping", top, free_toplevel);
    g_signal_connect(window, "realize", G_CALLBACK(realized), top);
    g_signal_connect(window, "unrealize", G_CALLBACK(unrealized), top);
    if (gtk_widget_get_realized(window)) realized(window, top);
  }
  return *top;
}

}  // namespace

void map_toplevel(GtkWidget* window, bool shown) {
  Toplevel& top = toplevel_of(window);
  top.wanted = shown;
  advance(top);
}

}  // namespace quillo::platform::webkitgtk
