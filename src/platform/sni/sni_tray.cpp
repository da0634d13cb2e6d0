// The tray icon as a StatusNotifierItem on the session bus, the tray protocol of current desktop
// panels: the item (org.kde.StatusNotifierItem at /StatusNotifierItem) carries the picture as an
// ARGB pixmap, the id and the tooltip, and its menu is served at /MenuBar over the dbusmenu protocol
// (com.canonical.dbusmenu). The item registers with the StatusNotifierWatcher whenever one is on the
// bus (also when a panel starts later or restarts); while none is, the icon is not shown and one
// log line says so.
//
// The connection is the icon's own, and its objects are served from the thread-default main context
// of the thread that showed the icon (the shell's main thread): the callbacks run there.
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "log/log.hpp"
#include "platform/tray_icon.hpp"

namespace quillo::platform {
namespace {

constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* menu_interface = "com.canonical.dbusmenu";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

constexpr const char* introspection = R"xml(<node>
<interface name="org.kde.StatusNotifierItem">
 <property name="Category" type="s" access="read"/>
 <property name="Id" type="s" access="read"/>
 <property name="Title" type="s" access="read"/>
 <property name="Status" type="s" access="read"/>
 <property name="WindowId" type="i" access="read"/>
 <property name="IconName" type="s" access="read"/>
 <property name="IconPixmap" type="a(iiay)" access="read"/>
 <property name="OverlayIconName" type="s" access="read"/>
 <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
 <property name="AttentionIconName" type="s" access="read"/>
 <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
 <property name="AttentionMovieName" type="s" access="read"/>
 <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
 <property name="ItemIsMenu" type="b" access="read"/>
 <property name="Menu" type="o" access="read"/>
 <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
 <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
 <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
 <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
 <signal name="NewTitle"/>
 <signal name="NewIcon"/>
 <signal name="NewAttentionIcon"/>
 <signal name="NewOverlayIcon"/>
 <signal name="NewToolTip"/>
 <signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface>
<interface name="com.canonical.dbusmenu">
 <property name="Version" type="u" access="read"/>
 <property name="TextDirection" type="s" access="read"/>
 <property name="Status" type="s" access="read"/>
 <property name="IconThemePath" type="as" access="read"/>
 <method name="GetLayout">
  <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
  <arg type="as" name="propertyNames" direction="in"/>
  <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
 </method>
 <method name="GetGroupProperties">
  <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
  <arg type="a(ia{sv})" name="properties" direction="out"/>
 </method>
 <method name="GetProperty">
  <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
  <arg type="v" name="value" direction="out"/>
 </method>
 <method name="Event">
  <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
  <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
 </method>
 <method name="EventGroup">
  <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
 </method>
 <method name="AboutToShow"><arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/></method>
 <method name="AboutToShowGroup">
  <arg type="ai" name="ids" direction="in"/>
  <arg type="ai" name="updatesNeeded" direction="out"/><arg type="ai" name="idErrors" direction="out"/>
 </method>
 <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/></signal>
 <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
 <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
</interface>
</node>)xml";

// The menu is fixed once shown: one layout revision.
constexpr guint32 menu_revision = 1;

std::atomic<int> icons_shown{0};

struct GErrorText {
  GError* error = nullptr;
  ~GErrorText() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error ? error->message : "unknown error"; }
};

// The picture as the protocol wants it: ARGB32 in network byte order.
std::vector<std::uint8_t> argb_of(const RgbaImage& image) {
  const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
  if (pixels == 0 || image.rgba.size() != pixels * 4) return {};
  std::vector<std::uint8_t> out(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    out[i * 4] = image.rgba[i * 4 + 3];
    out[i * 4 + 1] = image.rgba[i * 4];
    out[i * 4 + 2] = image.rgba[i * 4 + 1];
    out[i * 4 + 3] = image.rgba[i * 4 + 2];
  }
  return out;
}

class SniTray final : public TrayIcon {
 public:
  SniTray(const TrayConfig& config, TrayIconCallbacks callbacks)
      : id_(config.id),
        tooltip_(config.tooltip),
        menu_(config.menu),
        item_is_menu_(config.menu_on_left_click),
        width_(config.icon.width),
        height_(config.icon.height),
        argb_(argb_of(config.icon)),
        callbacks_(std::move(callbacks)),
        cancel_(g_cancellable_new()) {}

  ~SniTray() override {
    g_cancellable_cancel(cancel_);
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (connection_) {
      for (guint id : registrations_) g_dbus_connection_unregister_object(connection_, id);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (info_) g_dbus_node_info_unref(info_);
    g_object_unref(cancel_);
  }

  std::expected<void, std::string> start() {
    GErrorText failure;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &failure.error);
    if (!address) return std::unexpected("no session bus: " + failure.text());
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &failure.error);
    g_free(address);
    if (!connection_) return std::unexpected("the session bus does not answer: " + failure.text());
    g_dbus_connection_set_exit_on_close(connection_, FALSE);

    info_ = g_dbus_node_info_new_for_xml(introspection, &failure.error);
    if (!info_) return std::unexpected("the item's interfaces: " + failure.text());
    static const GDBusInterfaceVTable item_table{&SniTray::item_call, &SniTray::item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_table{&SniTray::menu_call, &SniTray::menu_property, nullptr, {}};
    for (auto [path, index, table] :
         {std::tuple{item_path, 0, &item_table}, std::tuple{menu_path, 1, &menu_table}}) {
      const guint id = g_dbus_connection_register_object(connection_, path, info_->interfaces[index], table,
                                                         this, nullptr, &failure.error);
      if (id == 0) return std::unexpected(fmt::format("the object {}: {}", path, failure.text()));
      registrations_.push_back(id);
    }

    // The name hosts know an item by: org.kde.StatusNotifierItem-<pid>-<n>.
    bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), ++icons_shown);
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure.error);
    if (!owned) return std::unexpected(fmt::format("the name {}: {}", bus_name_, failure.text()));
    g_variant_unref(owned);

    watch_ =
        g_bus_watch_name_on_connection(connection_, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &SniTray::watcher_appeared, &SniTray::watcher_vanished, this, nullptr);
    return {};
  }

  void set_icon(const RgbaImage& image) override {
    width_ = image.width;
    height_ = image.height;
    argb_ = argb_of(image);
    emit_item_signal("NewIcon");
  }

  void set_tooltip(std::string_view tooltip) override {
    tooltip_ = std::string(tooltip);
    emit_item_signal("NewToolTip");
  }

  bool shown() const override { return shown_.load(); }

 private:
  void emit_item_signal(const char* name) {
    if (connection_) {
      (void)g_dbus_connection_emit_signal(connection_, nullptr, item_path, item_interface, name, nullptr,
                                          nullptr);
    }
  }

  // Sends the empty answer out before the handler runs: a handler may end the program, and the
  // caller is to get its answer all the same.
  void answer_before_acting(GDBusMethodInvocation* invocation) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    (void)g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

  // ---- the watcher ----

  static void watcher_appeared(GDBusConnection* connection, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    g_dbus_connection_call(connection, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           5000, self->cancel_, &SniTray::registered, self);
  }

  static void registered(GObject* source, GAsyncResult* result, gpointer data) {
    GErrorText failure;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure.error);
    if (reply) {
      g_variant_unref(reply);
      static_cast<SniTray*>(data)->shown_ = true;
      log::info(log::target::lib, "Tray icon registered with the desktop's tray host");
      return;
    }
    if (g_error_matches(failure.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;  // the icon is gone
    static_cast<SniTray*>(data)->shown_ = false;
    log::warn(log::target::lib, "The tray host refused the tray icon: {}", failure.text());
  }

  static void watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    self->shown_ = false;
    if (self->host_missing_) return;
    self->host_missing_ = true;
    log::info(log::target::lib, "No tray host on the session bus: no tray icon is shown");
  }

  // ---- the item ----

  GVariant* pixmaps() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (!argb_.empty()) {
      g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(width_), static_cast<gint32>(height_),
                            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb_.data(), argb_.size(), 1));
    }
    return g_variant_builder_end(&builder);
  }

  static GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

  static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError** error, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    const std::string_view p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(self->id_.c_str());
    if (p == "Title") return g_variant_new_string(self->tooltip_.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return self->pixmaps();
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
    if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), self->tooltip_.c_str(), "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(self->item_is_menu_);
    if (p == "Menu") return g_variant_new_object_path(menu_path);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  static void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    const std::string_view m = method;
    self->answer_before_acting(invocation);
    if (!self->callbacks_.on_tray_event) return;
    // The item's primary action stands for the double click; the middle button's for a click.
    if (m == "Activate") self->callbacks_.on_tray_event({TrayEventKind::double_click, MouseButton::left});
    if (m == "SecondaryActivate") self->callbacks_.on_tray_event({TrayEventKind::click, MouseButton::middle});
    if (m == "ContextMenu") self->callbacks_.on_tray_event({TrayEventKind::click, MouseButton::right});
  }

  // ---- the menu: id 0 is the root, ids 1..n the entries in order ----

  bool known(gint32 id) const { return id >= 0 && id <= static_cast<gint32>(menu_.size()); }

  static bool wanted(GVariant* names, const char* name) {
    if (!names || g_variant_n_children(names) == 0) return true;
    for (gsize i = 0; i < g_variant_n_children(names); ++i) {
      const gchar* each = nullptr;
      g_variant_get_child(names, i, "&s", &each);
      if (g_strcmp0(each, name) == 0) return true;
    }
    return false;
  }

  GVariant* entry_properties(gint32 id, GVariant* names) const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    const auto add = [&](const char* name, GVariant* value) {
      if (wanted(names, name)) {
        g_variant_builder_add(&builder, "{sv}", name, value);
      } else {
        g_variant_unref(g_variant_ref_sink(value));
      }
    };
    if (id == 0) {
      add("children-display", g_variant_new_string("submenu"));
    } else {
      const MenuEntry& entry = menu_[static_cast<std::size_t>(id - 1)];
      if (entry.kind == MenuEntry::Kind::separator) {
        add("type", g_variant_new_string("separator"));
      } else {
        add("label", g_variant_new_string(entry.label.c_str()));
        add("enabled", g_variant_new_boolean(entry.enabled));
      }
      add("visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&builder);
  }

  GVariant* layout(gint32 id, gint32 depth, GVariant* names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
      for (gint32 child = 1; child <= static_cast<gint32>(menu_.size()); ++child) {
        g_variant_builder_add(&children, "v", layout(child, depth - 1, names));
      }
    }
    return g_variant_new("(i@a{sv}@av)", id, entry_properties(id, names), g_variant_builder_end(&children));
  }

  // A click on an entry; false for an id that names no entry.
  bool menu_event(gint32 id, const char* event) {
    if (!known(id)) return false;
    if (id == 0 || g_strcmp0(event, "clicked") != 0) return true;
    const MenuEntry& entry = menu_[static_cast<std::size_t>(id - 1)];
    if (entry.kind == MenuEntry::Kind::item && entry.enabled && callbacks_.on_menu_item) {
      callbacks_.on_menu_item(entry.id);
    }
    return true;
  }

  static GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError** error, gpointer) {
    const std::string_view p = name;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  static void return_no_item(GDBusMethodInvocation* invocation, gint32 id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "no menu item with the id %d", id);
  }

  void on_get_layout(GVariant* args, GDBusMethodInvocation* invocation) const {
    gint32 parent = 0;
    gint32 depth = -1;
    GVariant* names = nullptr;
    g_variant_get(args, "(ii@as)", &parent, &depth, &names);
    if (known(parent)) {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", menu_revision, layout(parent, depth, names)));
    } else {
      return_no_item(invocation, parent);
    }
    g_variant_unref(names);
  }

  // The properties of the entries asked for, or of every entry when no id is given.
  void on_get_group_properties(GVariant* args, GDBusMethodInvocation* invocation) const {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(args, "(@ai@as)", &ids, &names);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ia{sv})"));
    const gsize n = g_variant_n_children(ids);
    for (gint32 id = 0; id <= static_cast<gint32>(menu_.size()); ++id) {
      bool asked = n == 0;
      for (gsize i = 0; i < n && !asked; ++i) {
        gint32 each = 0;
        g_variant_get_child(ids, i, "i", &each);
        asked = each == id;
      }
      if (asked) g_variant_builder_add(&builder, "(i@a{sv})", id, entry_properties(id, names));
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&builder)));
    g_variant_unref(ids);
    g_variant_unref(names);
  }

  void on_get_property(GVariant* args, GDBusMethodInvocation* invocation) const {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(args, "(i&s)", &id, &name);
    GVariant* props = known(id) ? entry_properties(id, nullptr) : nullptr;
    GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
    if (value) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no property %s on the menu item %d", name, id);
    }
    if (props) g_variant_unref(g_variant_ref_sink(props));
  }

  void on_event(GVariant* args, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(args, "(i&svu)", &id, &event, nullptr, nullptr);
    if (!known(id)) {
      return_no_item(invocation, id);
      return;
    }
    answer_before_acting(invocation);
    menu_event(id, event);
  }

  // The unknown ids are answered (and the answer flushed) before the clicks act.
  void on_event_group(GVariant* args, GDBusMethodInvocation* invocation) {
    GVariantIter* events = nullptr;
    g_variant_get(args, "(a(isvu))", &events);
    std::vector<std::pair<gint32, std::string>> clicks;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const gchar* event = nullptr;
    GVariant* data_value = nullptr;
    guint32 stamp = 0;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, &data_value, &stamp)) {
      if (known(id)) {
        clicks.emplace_back(id, event);
      } else {
        g_variant_builder_add(&errors, "i", id);
      }
      g_variant_unref(data_value);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    (void)g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    for (const auto& [each, name] : clicks) menu_event(each, name.c_str());
  }

  static void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    const std::string_view m = method;
    if (m == "GetLayout") {
      self->on_get_layout(args, invocation);
    } else if (m == "GetGroupProperties") {
      self->on_get_group_properties(args, invocation);
    } else if (m == "GetProperty") {
      self->on_get_property(args, invocation);
    } else if (m == "Event") {
      self->on_event(args, invocation);
    } else if (m == "EventGroup") {
      self->on_event_group(args, invocation);
    } else if (m == "AboutToShow") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                    g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "no method %s", method);
    }
  }

  const std::string id_;
  std::string tooltip_;
  const std::vector<MenuEntry> menu_;
  const bool item_is_menu_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint8_t> argb_;
  TrayIconCallbacks callbacks_;
  GCancellable* cancel_;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::vector<guint> registrations_;
  guint watch_ = 0;
  std::string bus_name_;
  bool host_missing_ = false;
  std::atomic<bool> shown_{false};  // registered with the watcher that is on the bus now
};

}  // namespace

std::expected<std::unique_ptr<TrayIcon>, std::string> show_tray_icon(const TrayConfig& config,
                                                                     TrayIconCallbacks callbacks) {
  auto tray = std::make_unique<SniTray>(config, std::move(callbacks));
  if (auto started = tray->start(); !started) return std::unexpected(started.error());
  return tray;
}

}  // namespace quillo::platform
