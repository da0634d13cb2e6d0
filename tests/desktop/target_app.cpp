// The application a person dictates into in the desktop tests: a GTK window with one text field,
// another program as far as Quillo Voice knows. It reports on standard output, one line each,
// "ready" once its window is on screen, every key press the field receives ("key <name> <mods>",
// mods being ctrl, shift, alt and super joined by "+", or "-") and the field's text after every
// change ("text <text>"). Ends when its window closes or standard input ends.
//   target_app <title> [initial text]
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  std::string mods;
  const auto add = [&mods](bool on, const char* name) {
    if (on) mods += (mods.empty() ? "" : "+") + std::string(name);
  };
  add(event->state & GDK_CONTROL_MASK, "ctrl");
  add(event->state & GDK_SHIFT_MASK, "shift");
  add(event->state & GDK_MOD1_MASK, "alt");
  add(event->state & GDK_SUPER_MASK, "super");
  const char* name = gdk_keyval_name(gdk_keyval_to_lower(event->keyval));
  say(std::string("key ") + (name ? name : "?") + " " + (mods.empty() ? "-" : mods));
  return FALSE;
}

void on_changed(GtkEditable* field, gpointer) {
  gchar* text = gtk_editable_get_chars(field, 0, -1);
  say(std::string("text ") + text);
  g_free(text);
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  static bool told = false;
  if (!told) say("ready");
  told = true;
  return FALSE;
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* title = argc > 1 ? argv[1] : "Target";
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 120);
  GtkWidget* field = gtk_entry_new();
  if (argc > 2) gtk_entry_set_text(GTK_ENTRY(field), argv[2]);
  gtk_container_add(GTK_CONTAINER(window), field);
  g_signal_connect(field, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(field, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(field);
  // The caret at the end of the initial text, as after typing it.
  gtk_editable_set_position(GTK_EDITABLE(field), -1);
  gtk_main();
  return 0;
}
