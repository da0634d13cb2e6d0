// A desktop panel's tray for the tray tests: the StatusNotifierWatcher and a host on the session bus
// (DBUS_SESSION_BUS_ADDRESS), which items register with. Requests on standard input, one a line;
// answers and notices on standard output, lines that begin with "@":
//   (notice) @ready                          the watcher's name is owned
//   (notice) @registered <service>           an item registered
//   (notice) @new-icon                       the item announced a new picture
//   (notice) @gone <service>                 the item left the bus
//   props                                    "@prop <name> <value>" for the item's plain properties
//   pixmap                                   "@pixmap <width> <height> <hex of the RGBA bytes>"
//   menu                                     "@item <id> <type> <enabled> <label>" per menu row
//   click <id>                               dbusmenu Event "clicked" on the row
//   activate                                 the item's Activate (the user's double click)
// Each request ends with "@ok" or "@error <text>". The end of standard input ends the program.
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// One main loop drives the program: bus callbacks and lines from standard input are both handled
// as its events, so no locking is needed. A registration stores the item's bus name and object
// path, and later requests are sent to that pair. Each known request becomes an asynchronous D-Bus
// call whose reply goes to a printer function, after which the call helper writes the closing
// line. The interface text below decides which methods and properties GDBus lets through to the
// handlers.
const char* watcher_xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
 <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
 <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
 <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
 <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
 <property name="ProtocolVersion" type="i" access="read"/>
 <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
 <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
 <signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

GDBusConnection* bus = nullptr;
GMainLoop* loop = nullptr;
// Empty until the first registration, which call() tests before sending anything. A later
// registration replaces it, so requests go to the item that registered last.
std::string item_service;  // the bus name of the registered item
std::string item_path = "/StatusNotifierItem";

// Flushes after each line because stdout is fully buffered when it is a pipe, and the reader would
// otherwise wait for a line that is still in the buffer.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void new_icon(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer) {
  say("@new-icon");
}

void item_vanished(GDBusConnection*, const gchar* name, gpointer) { say(std::string("@gone ") + name); }

void watcher_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                  const gchar* method, GVariant* args, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(args, "(&s)", &service);
    // A service may be a bus name or an object path on the sender's connection.
    if (service[0] == '/') {
      // With "/org/item/1" from the connection ":1.42", the name becomes ":1.42" and the path
      // "/org/item/1". The other branch sets the default path again, so a path left by an earlier
      // item is not reused.
      item_service = sender;
      item_path = service;
    } else {
      item_service = service;
      item_path = "/StatusNotifierItem";
    }
    // Subscribes before the registration is answered, so an item that changes its icon as soon as
    // it has its reply is still heard.
    g_dbus_connection_signal_subscribe(connection, item_service.c_str(), "org.kde.StatusNotifierItem",
                                       "NewIcon", item_path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                       new_icon, nullptr, nullptr);
    // GLib also calls the vanished handler when the name has no owner at the time the watch
    // starts, so "@gone" can follow a registration under a name that nobody holds.
    g_bus_watch_name_on_connection(connection, item_service.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                   item_vanished, nullptr, nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The signal repeats the argument as the item sent it, which may be a path, while the notice
    // on standard output carries the resolved bus name.
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", service), nullptr);
    say("@registered " + item_service);
    return;
  }
  // Reached for RegisterStatusNotifierHost, which needs no state here but must still be answered,
  // or its caller would wait until its call timed out.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                           GError**, gpointer) {
  if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
    // The explicit length decides what is sent: 0 gives an empty array before any registration, 1
    // gives the bus name alone, without the object path.
    const gchar* items[] = {item_service.c_str(), nullptr};
    return g_variant_new_strv(items, item_service.empty() ? 0 : 1);
  }
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  // GDBus passes on only the properties declared in the XML, so what is left here is
  // ProtocolVersion.
  return g_variant_new_int32(0);
}

// Calls the item and hands the reply (or the error's text) to `done`.
using Done = void (*)(GVariant* reply);
// Returns at once; the reply arrives in a later turn of the main loop, or an error after 5000 ms.
// `args` is a floating variant that this function consumes on both paths, so callers must not
// release it.
void call(const char* path, const char* interface, const char* method, GVariant* args, Done done) {
  if (item_service.empty()) {
    // Without a call to take over the floating arguments, they are sunk into an ordinary reference
    // and released here.
    if (args) g_variant_unref(g_variant_ref_sink(args));
    say("@error no item registered");
    return;
  }
  g_dbus_connection_call(
      bus, item_service.c_str(), path, interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
          say(std::string("@error ") + error->message);
          g_error_free(error);
          return;
        }
        // `done` travels through the user data pointer and is cast back to its own type. The reply
        // is released right after it returns, so a printer must not keep pointers into it. On
        // failure the error line is the only answer, with no "@ok" after it.
        reinterpret_cast<Done>(data)(reply);
        g_variant_unref(reply);
        say("@ok");
      },
      reinterpret_cast<gpointer>(done));
}

GVariant* property(const char* name) { return g_variant_new("(ss)", "org.kde.StatusNotifierItem", name); }

void print_props(GVariant* reply) {
  GVariant* all = g_variant_get_child_value(reply, 0);
  GVariantIter iter;
  g_variant_iter_init(&iter, all);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The key is borrowed from the dictionary, but each value is a new reference already taken out
  // of its variant, so every path through the body has to release it.
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    std::string shown;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
      shown = g_variant_get_string(value, nullptr);
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      // This is the tooltip's shape: icon name, pictures, title, description. Only the title,
      // child 2, is printed.
      shown = g_variant_get_boolean(value) ? "true" : "false";
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
      const gchar* title = nullptr;
      g_variant_get_child(value, 2, "&s", &title);
      shown = title;
    } else {
      // Values of other types, such as picture arrays, are left out of the listing.
      g_variant_unref(value);
      continue;
    }
    say(std::string("@prop ") + key + " " + shown);
    g_variant_unref(value);
  }
  g_variant_unref(all);
}

void print_pixmap(GVariant* reply) {
  GVariant* boxed = g_variant_get_child_value(reply, 0);
  // Get wraps the property in a variant, so the reply has to be opened twice to reach the array of
  // (width, height, bytes).
  GVariant* pixmaps = g_variant_get_variant(boxed);
  if (g_variant_n_children(pixmaps) == 0) {
    say("@pixmap 0 0 ");
  } else {
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    // Only the first picture is reported, even if the item offers several sizes.
    g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
    gsize n = 0;
    const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The bound admits whole pixels only: with n = 6, i = 0 passes (3 < 6) and i = 4 fails (7 <
    // 6), so the two trailing bytes are dropped.
    for (gsize i = 0; i + 3 < n; i += 4) {
      // ARGB in network byte order back to RGBA.
      for (gsize c : {i + 1, i + 2, i + 3, i}) {
        hex += digits[argb[c] >> 4];
        hex += digits[argb[c] & 15];
      }
    }
    say("@pixmap " + std::to_string(w) + " " + std::to_string(h) + " " + hex);
    g_variant_unref(bytes);
  }
  g_variant_unref(pixmaps);
  g_variant_unref(boxed);
}

void print_menu(GVariant* reply) {
  // Child 0 of the reply is the layout's revision; child 1 is the root entry, made of id,
  // properties and children. Only the root's direct children are printed, not the rows of
  // submenus.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    // Menus may omit properties that have their default value, and a failed lookup leaves the
    // variable as it was. A row 3 with only the label "Quit" therefore prints "@item 3 standard
    // true Quit".
    const gchar* type = "standard";
    const gchar* label = "";
    gboolean enabled = TRUE;
    g_variant_lookup(props, "type", "&s", &type);
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "enabled", "b", &enabled);
    // The label goes last because it may contain spaces. It points into `props`, so the line is
    // printed before that is released.
    say("@item " + std::to_string(id) + " " + type + " " + (enabled ? "true" : "false") + " " + label);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
}

// For calls whose reply holds nothing to print; call() still adds the "@ok".
void nothing(GVariant*) {}

// Returning TRUE keeps the input watch alive; FALSE removes it, which happens only when the loop
// is being ended.
gboolean read_request(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* text = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_main_loop_quit(loop);
    return FALSE;
  }
  std::string line = text ? text : "";
  g_free(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // A blank line is skipped without an answer.
  if (line.empty()) return TRUE;
  const std::string verb = line.substr(0, line.find(' '));
  // "click 12" splits into "click" and "12"; a line without a space is all verb and leaves this
  // empty.
  const std::string rest = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
  if (verb == "props") {
    call(item_path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
         g_variant_new("(s)", "org.kde.StatusNotifierItem"), print_props);
  } else if (verb == "pixmap") {
    call(item_path.c_str(), "org.freedesktop.DBus.Properties", "Get", property("IconPixmap"), print_pixmap);
  } else if (verb == "menu") {
    // Parent 0 is the menu's root, depth -1 asks for all levels, and an empty list of names asks
    // for all properties.
    const gchar* none[] = {nullptr};
    call("/MenuBar", "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none),
         print_menu);
  } else if (verb == "click") {
    call("/MenuBar", "com.canonical.dbusmenu", "Event",
         g_variant_new("(isvu)", std::stoi(rest), "clicked", g_variant_new_int32(0), 0u), nothing);
  } else if (verb == "activate") {
    call(item_path.c_str(), "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0), nothing);
  } else {
    say("@error unknown request " + verb);
  }
  return TRUE;
}

}  // namespace

int main() {
  GError* error = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "tray_host: no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
  static const GDBusInterfaceVTable table{watcher_call, watcher_property, nullptr, {}};
  // The object is registered before the name is requested, so an item that reacts to the name's
  // appearance finds the watcher already answering.
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &table, nullptr,
                                    nullptr, nullptr);
  loop = g_main_loop_new(nullptr, FALSE);
  // No replacement is asked for, so if another program holds the name, the second callback runs
  // and ends the loop.
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer) { say("@ready"); },
      +[](GDBusConnection*, const gchar*, gpointer) {
        std::fprintf(stderr, "tray_host: the watcher's name is taken\n");
        g_main_loop_quit(loop);
      },
      nullptr, nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  // G_IO_HUP wakes the reader when the other end of the pipe closes with no data left, so that it
  // sees the end of input and quits.
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), read_request, nullptr);
  g_main_loop_run(loop);
  return 0;
}
