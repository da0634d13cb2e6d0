// The accessibility tests' own application: a GTK 3 window "A11y target" with a label, a text
// field and a password field, published on the accessibility bus by GTK's bridge. Options set
// the field's text, its caret and selection (character offsets) and which field has the focus:
//   a11y_target [--text T] [--caret N] [--select START END] [--password P] [--focus field|password]
// It prints "ready <pid>" once the window is shown and the focus set; the end of its standard
// input closes it. A test that wants it to stop answering on the bus stops the process (SIGSTOP).
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Target {
  GtkWidget* window = nullptr;
  GtkWidget* field = nullptr;
  GtkWidget* password = nullptr;
  std::string text = "Meeting with Zanzibar about the Kilimanjaro trip";
  int caret = -1;  // -1: at the end
  int select_start = -1;
  int select_end = -1;
  std::string password_text = "hunter2-secret";
  bool focus_password = false;
};

Target target;

void place_caret() {
  GtkEditable* editable = GTK_EDITABLE(target.field);
  if (target.select_start >= 0) {
    gtk_editable_select_region(editable, target.select_start, target.select_end);
  } else {
    gtk_editable_select_region(editable, 0, 0);
    gtk_editable_set_position(editable, target.caret);
  }
}

void apply_focus() {
  if (target.focus_password) {
    gtk_widget_grab_focus(target.password);
    gtk_editable_set_position(GTK_EDITABLE(target.password), -1);
  } else {
    gtk_widget_grab_focus(target.field);
    place_caret();
  }
}

// The end of standard input closes the window.
gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar buffer[256];
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_chars(channel, buffer, sizeof buffer, &length, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return FALSE;
  }
  return TRUE;
}

gboolean announce_ready(gpointer) {
  apply_focus();
  std::printf("ready %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
  g_io_channel_unref(input);  // the watch holds the channel until on_input ends it
  return G_SOURCE_REMOVE;
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  // The focus is set once the window is on screen (a newly focused GtkEntry selects its whole
  // text, so the caret is placed after that).
  g_timeout_add(100, announce_ready, nullptr);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool more = i + 1 < argc;
    if (arg == "--text" && more) {
      target.text = argv[++i];
    } else if (arg == "--caret" && more) {
      target.caret = std::atoi(argv[++i]);
    } else if (arg == "--select" && i + 2 < argc) {
      target.select_start = std::atoi(argv[++i]);
      target.select_end = std::atoi(argv[++i]);
    } else if (arg == "--password" && more) {
      target.password_text = argv[++i];
    } else if (arg == "--focus" && more) {
      target.focus_password = std::strcmp(argv[++i], "password") == 0;
    } else {
      std::fprintf(stderr, "a11y_target: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  // The bridge publishes the window on the accessibility bus whatever the desktop's settings.
  g_setenv("GTK_A11Y", "atspi", TRUE);
  g_unsetenv("NO_AT_BRIDGE");
  gtk_init(&argc, &argv);

  target.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(target.window), "A11y target");
  gtk_window_set_default_size(GTK_WINDOW(target.window), 520, 160);
  g_signal_connect(target.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_container_add(GTK_CONTAINER(target.window), box);
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new("Trip notes for the team"), FALSE, FALSE, 0);

  target.field = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(target.field), target.text.c_str());
  gtk_box_pack_start(GTK_BOX(box), target.field, FALSE, FALSE, 0);

  target.password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(target.password), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(target.password), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_entry_set_text(GTK_ENTRY(target.password), target.password_text.c_str());
  gtk_box_pack_start(GTK_BOX(box), target.password, FALSE, FALSE, 0);

  g_signal_connect(target.window, "map-event", G_CALLBACK(on_mapped), nullptr);
  gtk_widget_show_all(target.window);
  gtk_window_present(GTK_WINDOW(target.window));
  gtk_main();
  return 0;
}
