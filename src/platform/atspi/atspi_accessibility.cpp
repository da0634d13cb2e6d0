// AT-SPI 2 over a private GDBus connection to the accessibility bus. GDBus connections are safe
// to share between threads and every call carries its own time-out; the toolkit bridge that GTK
// loads into this process keeps its own connection, so reads never run its handlers here.
#include "platform/atspi/atspi_accessibility.hpp"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "platform/foreground.hpp"
#include "text/text.hpp"

namespace quillo::platform::atspi {
namespace {

constexpr const char* registry_bus = ATSPI_DBUS_NAME_REGISTRY;
constexpr std::string_view root_path = ATSPI_DBUS_PATH_ROOT;
constexpr std::string_view null_path = ATSPI_DBUS_PATH_NULL;
constexpr const char* accessible_iface = ATSPI_DBUS_INTERFACE_ACCESSIBLE;
constexpr const char* text_iface = ATSPI_DBUS_INTERFACE_TEXT;
constexpr const char* value_iface = ATSPI_DBUS_INTERFACE_VALUE;
constexpr const char* collection_iface = ATSPI_DBUS_INTERFACE_COLLECTION;
constexpr const char* application_iface = ATSPI_DBUS_INTERFACE_APPLICATION;
// Elements searched for the focus in a window that offers no collection search.
constexpr std::size_t focus_search_nodes = 400;

struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

// An object on the bus.
struct Ref {
  std::string bus;
  std::string path;
  bool operator==(const Ref&) const = default;
};

std::optional<Ref> ref_from(GVariant* so) {
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  g_variant_get(so, "(&s&o)", &bus, &path);
  if (!bus || !*bus || !path || std::string_view(path) == null_path) return std::nullopt;
  return Ref{bus, path};
}

std::vector<Ref> refs_from(GVariant* array) {
  std::vector<Ref> refs;
  const gsize n = g_variant_n_children(array);
  for (gsize i = 0; i < n; ++i) {
    Variant child(g_variant_get_child_value(array, i));
    if (auto ref = ref_from(child.get())) refs.push_back(std::move(*ref));
  }
  return refs;
}

bool has_state(GVariant* states, AtspiStateType state) {
  const auto bit = static_cast<std::size_t>(state);
  if (g_variant_n_children(states) <= bit / 32) return false;
  guint32 word = 0;
  g_variant_get_child(states, bit / 32, "u", &word);
  return (word >> (bit % 32)) & 1u;
}

// The longest prefix of `text` of at most `max_units` UTF-16 units, in whole characters.
std::string cut_to_units(std::string text, int max_units) {
  if (max_units <= 0) return {};
  std::size_t units = 0;
  std::size_t end = text.size();
  bool cut = false;
  text::for_each_scalar(text, [&](char32_t c, std::size_t offset, std::size_t) {
    if (cut) return;
    const std::size_t width = c > 0xFFFF ? 2 : 1;
    if (units + width > static_cast<std::size_t>(max_units)) {
      end = offset;
      cut = true;
      return;
    }
    units += width;
  });
  text.resize(end);
  return text;
}

// Facts kept per bus name, at most a few hundred names (then forgotten all at once).
template <class T>
class NameMemory {
 public:
  std::optional<T> find(const std::string& name) const {
    std::lock_guard lock(mutex_);
    if (auto it = facts_.find(name); it != facts_.end()) return it->second;
    return std::nullopt;
  }
  void keep(const std::string& name, T fact) const {
    std::lock_guard lock(mutex_);
    if (facts_.size() >= 512) facts_.clear();
    facts_[name] = std::move(fact);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::string, T> facts_;
};

// The connection to the accessibility bus, shared by every automation object.
class Bus {
 public:
  Bus(GDBusConnection* connection, AtspiOptions options) : connection_(connection), options_(options) {}
  ~Bus() { g_object_unref(connection_); }
  bool closed() const { return g_dbus_connection_is_closed(connection_); }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // What a bus name told once: a unique name is never given to another connection, so its
  // process and toolkit hold for as long as the bus runs.
  NameMemory<std::uint32_t> processes;
  NameMemory<std::string> toolkits;

  // One method call; `params` is consumed. A time-out says so in `timed_out`. Only the registry
  // is started on demand (as the bus starts it for the applications); an application never is.
  AxResult<Variant> call(const std::string& bus, const std::string& path, const char* iface,
                         const char* method, GVariant* params, const char* reply_type, bool& timed_out,
                         std::optional<std::chrono::milliseconds> timeout = std::nullopt) const {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, bus.c_str(), path.c_str(), iface, method, params,
        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
        bus == registry_bus ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START,
        static_cast<gint>(timeout.value_or(options_.call_timeout).count()), nullptr, &error);
    if (reply) return Variant(reply);
    timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    std::string message = error ? error->message : "no answer";
    g_clear_error(&error);
    return std::unexpected(std::move(message));
  }

 private:
  GDBusConnection* connection_;
  AtspiOptions options_;
};

// The state of one automation object: the applications that stopped answering.
class Session {
 public:
  explicit Session(std::shared_ptr<const Bus> bus) : bus_(std::move(bus)) {}

  AxResult<Variant> call(const Ref& ref, const char* iface, const char* method, GVariant* params,
                         const char* reply_type) {
    if (silent(ref.bus)) {
      if (params) g_variant_unref(g_variant_ref_sink(params));
      return std::unexpected(fmt::format("application {} does not answer", ref.bus));
    }
    bool timed_out = false;
    auto reply = bus_->call(ref.bus, ref.path, iface, method, params, reply_type, timed_out);
    if (!reply && timed_out) {
      std::lock_guard lock(mutex_);
      silent_.insert(ref.bus);
    }
    return reply;
  }

  // A property's value (the reply's variant unpacked).
  AxResult<Variant> property(const Ref& ref, const char* iface, const char* name) {
    auto reply =
        call(ref, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name), "(v)");
    if (!reply) return std::unexpected(reply.error());
    GVariant* inner = nullptr;
    g_variant_get(reply->get(), "(v)", &inner);
    return Variant(inner);
  }

  AxResult<std::string> string_property(const Ref& ref, const char* iface, const char* name) {
    auto value = property(ref, iface, name);
    if (!value) return std::unexpected(value.error());
    if (!g_variant_is_of_type(value->get(), G_VARIANT_TYPE_STRING))
      return std::unexpected(fmt::format("{} is not a text", name));
    return std::string(g_variant_get_string(value->get(), nullptr));
  }

  AxResult<std::int32_t> int_property(const Ref& ref, const char* iface, const char* name) {
    auto value = property(ref, iface, name);
    if (!value) return std::unexpected(value.error());
    if (!g_variant_is_of_type(value->get(), G_VARIANT_TYPE_INT32))
      return std::unexpected(fmt::format("{} is not a number", name));
    return g_variant_get_int32(value->get());
  }

  // The process that owns a bus name, asked of the bus itself (never of the application).
  AxResult<std::uint32_t> process_of(const std::string& bus_name) {
    if (auto known = bus_->processes.find(bus_name)) return *known;
    bool timed_out = false;
    auto reply =
        bus_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()), "(u)", timed_out);
    if (!reply) return std::unexpected(reply.error());
    guint32 pid = 0;
    g_variant_get(reply->get(), "(u)", &pid);
    bus_->processes.keep(bus_name, std::uint32_t{pid});
    return pid;
  }

  AxResult<std::string> toolkit_of(const std::string& bus_name) {
    if (auto known = bus_->toolkits.find(bus_name)) return *known;
    auto name = string_property(Ref{bus_name, std::string(root_path)}, application_iface, "ToolkitName");
    if (name) bus_->toolkits.keep(bus_name, *name);
    return name;
  }

 private:
  bool silent(const std::string& bus_name) {
    std::lock_guard lock(mutex_);
    return silent_.contains(bus_name);
  }

  std::shared_ptr<const Bus> bus_;
  std::mutex mutex_;
  std::set<std::string> silent_;
};

using SessionPtr = std::shared_ptr<Session>;

AxResult<Variant> states_of(Session& session, const Ref& ref) {
  return session.call(ref, accessible_iface, "GetState", nullptr, "(au)");
}

// A range of one element's text, in AT-SPI character offsets.
class AtspiTextRange final : public TextRange {
 public:
  AtspiTextRange(SessionPtr session, Ref ref, std::int32_t start, std::int32_t end)
      : session_(std::move(session)), ref_(std::move(ref)), start_(start), end_(std::max(start, end)) {}

  AxResult<std::string> get_text(int max_units) override {
    if (max_units <= 0 || end_ <= start_) return std::string();
    // A character takes one or two units: asking for `max_units` characters covers the limit.
    const std::int32_t end =
        static_cast<std::int32_t>(std::min<std::int64_t>(end_, std::int64_t{start_} + max_units));
    auto reply = session_->call(ref_, text_iface, "GetText", g_variant_new("(ii)", start_, end), "(s)");
    if (!reply) return std::unexpected(reply.error());
    const gchar* text = nullptr;
    g_variant_get(reply->get(), "(&s)", &text);
    return cut_to_units(text ? text : "", max_units);
  }

  AxResult<std::unique_ptr<TextRange>> clone() override {
    return std::make_unique<AtspiTextRange>(session_, ref_, start_, end_);
  }

  AxResult<void> move_endpoint_by_range(RangeEndpoint endpoint, const TextRange& other,
                                        RangeEndpoint other_endpoint) override {
    const auto* range = dynamic_cast<const AtspiTextRange*>(&other);
    if (!range || !(range->ref_ == ref_)) return std::unexpected("the range belongs to another text");
    const std::int32_t at = other_endpoint == RangeEndpoint::start ? range->start_ : range->end_;
    if (endpoint == RangeEndpoint::start) {
      start_ = at;
      end_ = std::max(end_, at);
    } else {
      end_ = at;
      start_ = std::min(start_, at);
    }
    return {};
  }

 private:
  SessionPtr session_;
  Ref ref_;
  std::int32_t start_;
  std::int32_t end_;
};

class AtspiTextPattern final : public TextPattern {
 public:
  AtspiTextPattern(SessionPtr session, Ref ref) : session_(std::move(session)), ref_(std::move(ref)) {}

  AxResult<std::unique_ptr<TextRange>> document_range() override {
    auto count = session_->int_property(ref_, text_iface, "CharacterCount");
    if (!count) return std::unexpected(count.error());
    return std::make_unique<AtspiTextRange>(session_, ref_, 0, std::max(0, *count));
  }

  AxResult<std::vector<std::unique_ptr<TextRange>>> selection() override {
    auto count = session_->call(ref_, text_iface, "GetNSelections", nullptr, "(i)");
    if (!count) return std::unexpected(count.error());
    gint n = 0;
    g_variant_get(count->get(), "(i)", &n);
    std::vector<std::unique_ptr<TextRange>> ranges;
    for (gint i = 0; i < n; ++i) {
      auto bounds = session_->call(ref_, text_iface, "GetSelection", g_variant_new("(i)", i), "(ii)");
      if (!bounds) return std::unexpected(bounds.error());
      gint start = 0, end = 0;
      g_variant_get(bounds->get(), "(ii)", &start, &end);
      if (start > end) std::swap(start, end);
      if (start < 0 || start == end) continue;
      ranges.push_back(std::make_unique<AtspiTextRange>(session_, ref_, start, end));
    }
    return ranges;
  }

  AxResult<CaretRange> caret_range() override {
    auto caret = session_->int_property(ref_, text_iface, "CaretOffset");
    if (!caret) return std::unexpected(caret.error());
    if (*caret < 0) return std::unexpected("the element has no caret");
    auto states = states_of(*session_, ref_);
    bool active = false;
    if (states) {
      GVariant* array = g_variant_get_child_value(states->get(), 0);
      active = has_state(array, ATSPI_STATE_FOCUSED);
      g_variant_unref(array);
    }
    return CaretRange{std::make_unique<AtspiTextRange>(session_, ref_, *caret, *caret), active};
  }

 private:
  SessionPtr session_;
  Ref ref_;
};

class AtspiValuePattern final : public ValuePattern {
 public:
  AtspiValuePattern(SessionPtr session, Ref ref) : session_(std::move(session)), ref_(std::move(ref)) {}

  AxResult<std::string> current_value() override {
    // The value's own text where the toolkit gives one, else its number.
    if (auto text = session_->string_property(ref_, value_iface, "Text"); text && !text->empty()) return text;
    auto value = session_->property(ref_, value_iface, "CurrentValue");
    if (!value) return std::unexpected(value.error());
    if (!g_variant_is_of_type(value->get(), G_VARIANT_TYPE_DOUBLE))
      return std::unexpected("the value is not a number");
    return fmt::format("{}", g_variant_get_double(value->get()));
  }

 private:
  SessionPtr session_;
  Ref ref_;
};

class AtspiElement final : public Element {
 public:
  AtspiElement(SessionPtr session, Ref ref) : session_(std::move(session)), ref_(std::move(ref)) {}

  const Ref& ref() const { return ref_; }
  // Where the walker found the element: its parent, its index there and the parent's count.
  struct Place {
    Ref parent;
    std::int32_t index = 0;
    std::int32_t count = 0;
  };
  std::optional<Place> place;

  // The bus name, a line feed and the path, four bytes to a number, after the byte count.
  AxResult<RuntimeId> runtime_id() override {
    const std::string key = ref_.bus + "\n" + ref_.path;
    RuntimeId id{static_cast<std::int32_t>(key.size())};
    for (std::size_t i = 0; i < key.size(); i += 4) {
      std::uint32_t word = 0;
      for (std::size_t j = 0; j < 4; ++j) {
        word <<= 8;
        if (i + j < key.size()) word |= static_cast<unsigned char>(key[i + j]);
      }
      id.push_back(static_cast<std::int32_t>(word));
    }
    return id;
  }

  AxResult<std::string> name() override { return session_->string_property(ref_, accessible_iface, "Name"); }

  // Toolkits that name an element's class put it in its "class" attribute; others give none.
  AxResult<std::string> class_name() override {
    auto reply = session_->call(ref_, accessible_iface, "GetAttributes", nullptr, "(a{ss})");
    if (!reply) return std::unexpected(reply.error());
    GVariant* attributes = g_variant_get_child_value(reply->get(), 0);
    const gchar* value = nullptr;
    std::string name;
    if (g_variant_lookup(attributes, "class", "&s", &value) && value) name = value;
    g_variant_unref(attributes);
    return name;
  }

  AxResult<std::int32_t> control_type() override {
    auto r = role();
    if (!r) return std::unexpected(r.error());
    return control_type_of_role(*r);
  }

  AxResult<std::string> framework_id() override { return session_->toolkit_of(ref_.bus); }

  AxResult<std::uint32_t> process_id() override { return session_->process_of(ref_.bus); }

  AxResult<bool> is_offscreen() override {
    auto states = states_of(*session_, ref_);
    if (!states) return std::unexpected(states.error());
    GVariant* array = g_variant_get_child_value(states->get(), 0);
    const bool showing = has_state(array, ATSPI_STATE_SHOWING);
    g_variant_unref(array);
    return !showing;
  }

  AxResult<bool> is_password() override {
    auto r = role();
    if (!r) return std::unexpected(r.error());
    return *r == ATSPI_ROLE_PASSWORD_TEXT;
  }

  // A password element offers neither pattern, and one whose role cannot be read neither: its
  // text is never read.
  AxResult<std::unique_ptr<TextPattern>> text_pattern() override {
    auto offered = offers(text_iface);
    if (!offered) return std::unexpected(offered.error());
    if (!*offered) return std::unique_ptr<TextPattern>();
    return std::make_unique<AtspiTextPattern>(session_, ref_);
  }

  AxResult<std::unique_ptr<ValuePattern>> value_pattern() override {
    auto offered = offers(value_iface);
    if (!offered) return std::unexpected(offered.error());
    if (!*offered) return std::unique_ptr<ValuePattern>();
    return std::make_unique<AtspiValuePattern>(session_, ref_);
  }

 private:
  AxResult<std::uint32_t> role() {
    if (role_) return *role_;
    auto reply = session_->call(ref_, accessible_iface, "GetRole", nullptr, "(u)");
    if (!reply) return std::unexpected(reply.error());
    guint32 r = 0;
    g_variant_get(reply->get(), "(u)", &r);
    role_ = r;
    return r;
  }

  AxResult<bool> offers(const char* iface) {
    auto password = is_password();
    if (!password) return std::unexpected(password.error());
    if (*password) return false;
    if (!interfaces_) {
      auto reply = session_->call(ref_, accessible_iface, "GetInterfaces", nullptr, "(as)");
      if (!reply) return std::unexpected(reply.error());
      GVariant* names = g_variant_get_child_value(reply->get(), 0);
      std::vector<std::string> list;
      const gsize n = g_variant_n_children(names);
      for (gsize i = 0; i < n; ++i) {
        const gchar* name = nullptr;
        g_variant_get_child(names, i, "&s", &name);
        list.emplace_back(name ? name : "");
      }
      g_variant_unref(names);
      interfaces_ = std::move(list);
    }
    return std::find(interfaces_->begin(), interfaces_->end(), iface) != interfaces_->end();
  }

  SessionPtr session_;
  Ref ref_;
  std::optional<std::uint32_t> role_;
  std::optional<std::vector<std::string>> interfaces_;
};

std::shared_ptr<AtspiElement> element_at(const SessionPtr& session, Ref ref) {
  return std::make_shared<AtspiElement>(session, std::move(ref));
}

AtspiElement& as_atspi(Element& element) {
  // Every element this backend hands out is its own.
  return static_cast<AtspiElement&>(element);
}

// The tree of one application: its root (the application object) has no parent.
class AtspiWalker final : public TreeWalker {
 public:
  explicit AtspiWalker(SessionPtr session) : session_(std::move(session)) {}

  AxResult<ElementPtr> parent(Element& element) override {
    AtspiElement& e = as_atspi(element);
    if (e.ref().path == root_path) return ElementPtr();
    auto value = session_->property(e.ref(), accessible_iface, "Parent");
    if (!value) return std::unexpected(value.error());
    if (!g_variant_is_of_type(value->get(), G_VARIANT_TYPE("(so)")))
      return std::unexpected("Parent is not an object");
    auto parent = ref_from(value->get());
    if (!parent || parent->bus != e.ref().bus) return ElementPtr();
    return ElementPtr(element_at(session_, std::move(*parent)));
  }

  AxResult<ElementPtr> first_child(Element& element) override {
    AtspiElement& e = as_atspi(element);
    auto count = session_->int_property(e.ref(), accessible_iface, "ChildCount");
    if (!count) return std::unexpected(count.error());
    if (*count <= 0) return ElementPtr();
    return child_at(e.ref(), 0, *count);
  }

  AxResult<ElementPtr> next_sibling(Element& element) override {
    AtspiElement& e = as_atspi(element);
    if (!e.place) {
      if (e.ref().path == root_path) return ElementPtr();
      auto value = session_->property(e.ref(), accessible_iface, "Parent");
      if (!value) return std::unexpected(value.error());
      auto parent = ref_from(value->get());
      if (!parent || parent->bus != e.ref().bus) return ElementPtr();
      auto index = session_->call(e.ref(), accessible_iface, "GetIndexInParent", nullptr, "(i)");
      if (!index) return std::unexpected(index.error());
      gint i = 0;
      g_variant_get(index->get(), "(i)", &i);
      auto count = session_->int_property(*parent, accessible_iface, "ChildCount");
      if (!count) return std::unexpected(count.error());
      if (i < 0) return ElementPtr();
      e.place = AtspiElement::Place{std::move(*parent), i, *count};
    }
    if (e.place->index + 1 >= e.place->count) return ElementPtr();
    return child_at(e.place->parent, e.place->index + 1, e.place->count);
  }

 private:
  AxResult<ElementPtr> child_at(const Ref& parent, std::int32_t index, std::int32_t count) {
    auto reply =
        session_->call(parent, accessible_iface, "GetChildAtIndex", g_variant_new("(i)", index), "((so))");
    if (!reply) return std::unexpected(reply.error());
    GVariant* so = g_variant_get_child_value(reply->get(), 0);
    auto ref = ref_from(so);
    g_variant_unref(so);
    if (!ref) return ElementPtr();
    auto child = element_at(session_, std::move(*ref));
    child->place = AtspiElement::Place{parent, index, count};
    return ElementPtr(child);
  }

  SessionPtr session_;
};

class AtspiAutomation final : public Automation {
 public:
  explicit AtspiAutomation(SessionPtr session) : session_(std::move(session)) {}

  AxResult<ElementPtr> focused_element() override {
    const Ref desktop{registry_bus, std::string(root_path)};
    auto apps = session_->call(desktop, accessible_iface, "GetChildren", nullptr, "(a(so))");
    if (!apps) return std::unexpected(fmt::format("the registry does not answer: {}", apps.error()));
    GVariant* list = g_variant_get_child_value(apps->get(), 0);
    std::vector<Ref> applications = refs_from(list);
    g_variant_unref(list);

    const auto own = static_cast<std::uint32_t>(::getpid());
    const std::optional<std::uint32_t> front = foreground_process();
    std::vector<Ref> candidates;
    for (auto& app : applications) {
      auto pid = session_->process_of(app.bus);
      if (!pid || *pid == own) continue;
      if (front && *pid != *front) continue;
      candidates.push_back(std::move(app));
    }
    for (const Ref& app : candidates) {
      if (auto focused = focus_in_application(app, !front))
        return ElementPtr(element_at(session_, std::move(*focused)));
    }
    return ElementPtr();
  }

  AxResult<std::unique_ptr<TreeWalker>> raw_view_walker() override {
    return std::make_unique<AtspiWalker>(session_);
  }

 private:
  // The process of the foreground window, when the desktop tells it.
  static std::optional<std::uint32_t> foreground_process() {
    auto windows = foreground_window();
    if (!windows) return std::nullopt;
    auto current = windows->current();
    if (!current || !*current || (*current)->process_id == 0) return std::nullopt;
    return (*current)->process_id;
  }

  // The focused element of the application's active window, then of its other windows unless
  // `only_active` (when the application was not picked by the foreground window, a window that is
  // not active does not have the user's focus).
  std::optional<Ref> focus_in_application(const Ref& app, bool only_active) {
    auto children = session_->call(app, accessible_iface, "GetChildren", nullptr, "(a(so))");
    if (!children) return std::nullopt;
    GVariant* list = g_variant_get_child_value(children->get(), 0);
    std::vector<Ref> windows = refs_from(list);
    g_variant_unref(list);
    const auto inactive = std::stable_partition(windows.begin(), windows.end(), [&](const Ref& window) {
      auto states = states_of(*session_, window);
      if (!states) return false;
      GVariant* array = g_variant_get_child_value(states->get(), 0);
      const bool active = has_state(array, ATSPI_STATE_ACTIVE);
      g_variant_unref(array);
      return active;
    });
    if (only_active) windows.erase(inactive, windows.end());
    for (const Ref& window : windows) {
      if (auto focused = focus_in_window(window)) return focused;
    }
    return std::nullopt;
  }

  std::optional<Ref> focus_in_window(const Ref& window) {
    // The toolkit's own search first: one call for the first element in the focused state.
    GVariantBuilder states;
    g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
    gint32 words[2] = {0, 0};
    words[ATSPI_STATE_FOCUSED / 32] |= gint32(1u << (ATSPI_STATE_FOCUSED % 32));
    g_variant_builder_add(&states, "i", words[0]);
    g_variant_builder_add(&states, "i", words[1]);
    GVariant* rule = g_variant_new(
        "(aii@a{ss}i@aii@asib)", &states, ATSPI_Collection_MATCH_ALL,
        g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0), ATSPI_Collection_MATCH_ALL,
        g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), ATSPI_Collection_MATCH_ALL,
        g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0), ATSPI_Collection_MATCH_ALL, FALSE);
    auto matches = session_->call(window, collection_iface, "GetMatches",
                                  g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule,
                                                guint32(ATSPI_Collection_SORT_ORDER_CANONICAL), 1, TRUE),
                                  "(a(so))");
    if (matches) {
      GVariant* list = g_variant_get_child_value(matches->get(), 0);
      std::vector<Ref> found = refs_from(list);
      g_variant_unref(list);
      return found.empty() ? std::nullopt : std::optional<Ref>(found.front());
    }
    // Without it, a bounded breadth-first search of the window for the focused state.
    std::vector<Ref> queue{window};
    for (std::size_t next = 0; next < queue.size() && next < focus_search_nodes; ++next) {
      const Ref current = queue[next];
      auto states = states_of(*session_, current);
      if (!states) {
        if (current == window) return std::nullopt;
        continue;
      }
      GVariant* array = g_variant_get_child_value(states->get(), 0);
      const bool focused = has_state(array, ATSPI_STATE_FOCUSED);
      g_variant_unref(array);
      if (focused) return current;
      auto children = session_->call(current, accessible_iface, "GetChildren", nullptr, "(a(so))");
      if (!children) continue;
      GVariant* list = g_variant_get_child_value(children->get(), 0);
      for (auto& child : refs_from(list)) {
        if (queue.size() >= focus_search_nodes) break;
        queue.push_back(std::move(child));
      }
      g_variant_unref(list);
    }
    return std::nullopt;
  }

  SessionPtr session_;
};

// A private connection to a bus (it never ends the program when the bus goes).
AxResult<GDBusConnection*> open_connection(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection) {
    std::string message = error ? error->message : "unknown";
    g_clear_error(&error);
    return std::unexpected(std::move(message));
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

// The accessibility bus's address: the environment's, else the session bus's service's.
AxResult<std::string> bus_address(std::chrono::milliseconds timeout) {
  if (const char* forced = std::getenv("AT_SPI_BUS_ADDRESS"); forced && *forced) return std::string(forced);
  GError* error = nullptr;
  gchar* session_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!session_address) {
    std::string message = fmt::format("no session bus: {}", error ? error->message : "unknown");
    g_clear_error(&error);
    return std::unexpected(std::move(message));
  }
  auto session = open_connection(session_address);
  g_free(session_address);
  if (!session) return std::unexpected(fmt::format("no session bus: {}", session.error()));
  // The service may be started on demand, as a desktop session's applications start it.
  GVariant* reply = g_dbus_connection_call_sync(
      *session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr, &error);
  g_dbus_connection_close_sync(*session, nullptr, nullptr);
  g_object_unref(*session);
  if (!reply) {
    std::string message =
        fmt::format("the session bus names no accessibility bus: {}", error ? error->message : "unknown");
    g_clear_error(&error);
    return std::unexpected(std::move(message));
  }
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  std::string out = address ? address : "";
  g_variant_unref(reply);
  if (out.empty()) return std::unexpected("the accessibility bus has no address");
  return out;
}

// The accessibility bus, once its registry answered.
AxResult<std::shared_ptr<const Bus>> open_bus(const AtspiOptions& options,
                                              std::chrono::milliseconds timeout) {
  auto address = bus_address(timeout);
  if (!address) return std::unexpected(address.error());
  auto connection = open_connection(*address);
  if (!connection)
    return std::unexpected(fmt::format("the accessibility bus does not open: {}", connection.error()));
  auto bus = std::make_shared<const Bus>(*connection, options);
  bool timed_out = false;
  auto answer = bus->call(registry_bus, std::string(root_path), accessible_iface, "GetChildren", nullptr,
                          "(a(so))", timed_out, timeout);
  if (!answer)
    return std::unexpected(fmt::format("the accessibility registry does not answer: {}", answer.error()));
  return bus;
}

// A bus that went away (the session's accessibility bus restarted) is opened again, at most every
// few seconds and within a short wait, by the next read.
class AtspiAccessibility final : public Accessibility {
 public:
  AtspiAccessibility(std::shared_ptr<const Bus> bus, AtspiOptions options)
      : bus_(std::move(bus)), options_(options) {}

  AxResult<std::unique_ptr<Automation>> create_automation(bool) override {
    std::shared_ptr<const Bus> bus;
    {
      std::lock_guard lock(mutex_);
      if (bus_->closed()) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_attempt_ < std::chrono::seconds(5))
          return std::unexpected("the accessibility bus closed");
        last_attempt_ = now;
        auto reopened = open_bus(options_, options_.call_timeout * 2);
        if (!reopened)
          return std::unexpected(fmt::format("the accessibility bus closed: {}", reopened.error()));
        bus_ = std::move(*reopened);
      }
      bus = bus_;
    }
    return std::make_unique<AtspiAutomation>(std::make_shared<Session>(std::move(bus)));
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const Bus> bus_;
  AtspiOptions options_;
  std::chrono::steady_clock::time_point last_attempt_{};
};

}  // namespace

std::int32_t control_type_of_role(std::uint32_t role) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
      return 50000;  // button
    case ATSPI_ROLE_CALENDAR:
      return 50001;
    case ATSPI_ROLE_CHECK_BOX:
      return 50002;
    case ATSPI_ROLE_COMBO_BOX:
      return 50003;
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_EDITBAR:
    case ATSPI_ROLE_AUTOCOMPLETE:
      return 50004;  // edit
    case ATSPI_ROLE_LINK:
      return 50005;
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
      return 50006;
    case ATSPI_ROLE_LIST_ITEM:
      return 50007;
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
      return 50008;
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU:
      return 50009;
    case ATSPI_ROLE_MENU_BAR:
      return 50010;
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
      return 50011;
    case ATSPI_ROLE_PROGRESS_BAR:
    case ATSPI_ROLE_LEVEL_BAR:
      return 50012;
    case ATSPI_ROLE_RADIO_BUTTON:
      return 50013;
    case ATSPI_ROLE_SCROLL_BAR:
      return 50014;
    case ATSPI_ROLE_SLIDER:
      return 50015;
    case ATSPI_ROLE_SPIN_BUTTON:
      return 50016;
    case ATSPI_ROLE_STATUS_BAR:
      return 50017;
    case ATSPI_ROLE_PAGE_TAB_LIST:
      return 50018;
    case ATSPI_ROLE_PAGE_TAB:
      return 50019;
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
    case ATSPI_ROLE_HEADING:
    case ATSPI_ROLE_PARAGRAPH:
      return 50020;  // text
    case ATSPI_ROLE_TOOL_BAR:
      return 50021;
    case ATSPI_ROLE_TOOL_TIP:
      return 50022;
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE:
      return 50023;
    case ATSPI_ROLE_TREE_ITEM:
      return 50024;
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_FORM:
      return 50026;  // group
    case ATSPI_ROLE_TABLE_CELL:
    case ATSPI_ROLE_TABLE_ROW:
      return 50029;  // data item
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
    case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
    case ATSPI_ROLE_DOCUMENT_PRESENTATION:
    case ATSPI_ROLE_TERMINAL:
      return 50030;  // document
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER:
    case ATSPI_ROLE_COLOR_CHOOSER:
      return 50032;  // window
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SCROLL_PANE:
    case ATSPI_ROLE_SPLIT_PANE:
    case ATSPI_ROLE_VIEWPORT:
    case ATSPI_ROLE_ROOT_PANE:
    case ATSPI_ROLE_LAYERED_PANE:
    case ATSPI_ROLE_OPTION_PANE:
    case ATSPI_ROLE_INTERNAL_FRAME:
    case ATSPI_ROLE_DESKTOP_FRAME:
    case ATSPI_ROLE_APPLICATION:
      return 50033;  // pane
    case ATSPI_ROLE_HEADER:
    case ATSPI_ROLE_TABLE_COLUMN_HEADER:
    case ATSPI_ROLE_TABLE_ROW_HEADER:
    case ATSPI_ROLE_COLUMN_HEADER:
    case ATSPI_ROLE_ROW_HEADER:
      return 50035;  // header item
    case ATSPI_ROLE_TABLE:
      return 50036;
    case ATSPI_ROLE_TITLE_BAR:
      return 50037;
    case ATSPI_ROLE_SEPARATOR:
      return 50038;
    default:
      return 50025;  // custom
  }
}

AxResult<std::shared_ptr<Accessibility>> connect_accessibility(const AtspiOptions& options) {
  auto bus = open_bus(options, options.connect_timeout);
  if (!bus) return std::unexpected(bus.error());
  return std::shared_ptr<Accessibility>(std::make_shared<AtspiAccessibility>(std::move(*bus), options));
}

}  // namespace quillo::platform::atspi
