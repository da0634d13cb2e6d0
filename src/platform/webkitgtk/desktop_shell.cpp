#include "platform/webkitgtk/desktop_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "log/log.hpp"
#include "platform/headless/page_server.hpp"
#include "platform/paths.hpp"
#include "platform/webkitgtk/fresh_frames.hpp"
#include "platform/webkitgtk/window_mapping.hpp"
#include "platform/webkitgtk/window_shape.hpp"
#include "platform/webkitgtk/x11_desktop.hpp"
#include "runtime/thread_rules.hpp"

namespace quillo::platform::webkitgtk {

namespace {

constexpr const char* message_handler = "quillo";

bool is_page_uri(std::string_view uri) {
  return uri.size() > pages_origin.size() && uri.starts_with(pages_origin) && uri[pages_origin.size()] == '/';
}

std::string scheme_of(std::string_view uri) {
  std::string scheme(uri.substr(0, std::min(uri.find(':'), uri.size())));
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme;
}

// The script that hands one answer or event (JSON text) to the page's bridge. A document that has
// no bridge yet (the web view's first, empty one) drops it, as a page not yet connected would.
std::string deliver_script(const std::string& text) {
  return fmt::format("if (typeof window.__QUILLO_DELIVER__ === 'function') window.__QUILLO_DELIVER__({})",
                     json::dump_compact(json::OrderedJson(text)));
}

// The desktop's double-click time (GTK's setting, which the desktop's own settings feed), by which
// the web views also count a second press; none when GTK has no settings for the screen.
std::optional<int> desktop_double_click_ms() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return std::nullopt;
  gint ms = 0;
  g_object_get(settings, "gtk-double-click-time", &ms, nullptr);
  if (ms <= 0) return std::nullopt;
  return ms;
}

struct UnrefGObject {
  void operator()(gpointer object) const { g_object_unref(object); }
};

}  // namespace

// ---- the GTK side --------------------------------------------------------------------------------

// One window's GTK objects, owned by its GTK window: freed when the window is destroyed.
struct ViewState {
  DesktopShell* shell = nullptr;  // the shell lives until the process ends
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // a reference of its own
  // The size and smallest size as asked for, before they are fitted to the screen.
  LogicalSize size;
  std::optional<LogicalSize> min_size;
  // A window the user cannot resize: its size is only the program's, not fitted to the screen.
  bool fixed_size = false;
};

struct DesktopShell::Native {
  WebKitWebContext* context = nullptr;
  WebKitSettings* settings = nullptr;
  // The web view that a new window's view is related to, so that all share one web process; null
  // once that view is gone (a weak pointer), when the next view made takes its place.
  WebKitWebView* process_view = nullptr;
  std::filesystem::path root;
  std::string token;
  std::string bridge_script;
  std::thread::id main_thread;

  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  bool scheduled = false;

  ~Native() {
    if (process_view)
      g_object_remove_weak_pointer(G_OBJECT(process_view), reinterpret_cast<gpointer*>(&process_view));
    if (settings) g_object_unref(settings);
    if (context) g_object_unref(context);
  }

  // Runs the work queued so far, in order, taking each item from the front: an item that waits in
  // a nested main loop (a modal dialog) lets this source run again in there, so the items queued
  // after it run meanwhile, still in order.
  static gboolean drain(gpointer data) {
    auto* native = static_cast<Native*>(data);
    std::size_t count = 0;
    {
      std::lock_guard lock(native->queue_mutex);
      count = native->queue.size();
      if (count == 0) {
        native->scheduled = false;
        return G_SOURCE_REMOVE;
      }
    }
    for (; count > 0; --count) {
      std::function<void()> work;
      {
        std::lock_guard lock(native->queue_mutex);
        if (native->queue.empty()) break;
        work = std::move(native->queue.front());
        native->queue.pop_front();
      }
      work();
    }
    return G_SOURCE_CONTINUE;
  }

  static void schedule_drain(Native* native) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, drain, native, nullptr);
    g_source_set_can_recurse(source, TRUE);
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }

  // The pages' scheme: the same files, policy and nonce as the pages' server. The bridge script's
  // address answers an empty script: the shell injects the bridge itself.
  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<DesktopShell*>(data);
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    headless::PageResponse page;
    if (is_page_uri(uri)) {
      const std::string_view target = uri.substr(pages_origin.size());
      if (headless::target_path(target) == headless::bridge_script_path) {
        page.status = 200;
        page.content_type = "text/javascript; charset=utf-8";
        page.body = "// The desktop shell injects the bridge.\n";
        page.policy = shell->context_.content_security_policy;
      } else {
        page = headless::page_response(shell->native_->root, shell->context_.content_security_policy, target,
                                       shell->context_.withheld_pages);
      }
    }
    if (page.status != 200) {
      page.content_type = "text/plain; charset=utf-8";
      page.body = "Not found";
      page.policy.clear();
    }
    const gsize length = page.body.size();
    GBytes* bytes = g_bytes_new(page.body.data(), length);
    std::unique_ptr<GInputStream, UnrefGObject> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    std::unique_ptr<WebKitURISchemeResponse, UnrefGObject> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(length)));
    webkit_uri_scheme_response_set_status(response.get(), page.status,
                                          page.status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response.get(), page.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers replace the response's own: the type goes with them.
    soup_message_headers_append(headers, "Content-Type", page.content_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (!page.policy.empty())
      soup_message_headers_append(headers, "Content-Security-Policy", page.policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  // A message of the bridge script: "<token> <document> <json>". One without this run's token
  // comes from no script of the shell (a frame has none) and is dropped unanswered.
  static void message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* view = static_cast<ViewState*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* raw = jsc_value_to_string(value);
    std::string text(raw);
    g_free(raw);
    const char* shown = webkit_web_view_get_uri(view->view);
    if (!shown || !is_page_uri(shown)) return;
    const std::size_t first = text.find(' ');
    const std::size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
    if (second == std::string::npos) return;
    if (!headless::secrets_equal(std::string_view(text).substr(0, first), view->shell->native_->token))
      return;
    std::string doc = text.substr(first + 1, second - first - 1);
    view->shell->take_message(view->label, std::move(doc), std::string_view(text).substr(second + 1));
  }

  // Navigations and new windows: the page stays; a link leaves for the system's opener, once.
  static gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                         gpointer data) {
    auto* view = static_cast<ViewState*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(target)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    view->shell->hand_off_link(view->label, target);
    return TRUE;
  }

  // A script's window.open() asks here without a policy decision: no web view is made, and the
  // link leaves like any other.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* view = static_cast<ViewState*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    view->shell->hand_off_link(view->label, uri ? uri : "");
    return nullptr;
  }

  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* view = static_cast<ViewState*>(data);
    view->shell->close_requested(view->label);
    return TRUE;
  }

  static gboolean configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* view = static_cast<ViewState*>(data);
    view->shell->window_configured(view->label);
    return FALSE;
  }

  // While the window manager takes a shown window into a new frame, the configure events can find
  // the window inside a frame that is not yet where it goes (at 0,0 on the screen), and the frame's
  // move there sends none. Once mapped the window is in place, and its place is read again.
  static gboolean mapped(GtkWidget*, GdkEvent*, gpointer data) {
    auto* view = static_cast<ViewState*>(data);
    view->shell->window_configured(view->label);
    return FALSE;
  }

  static gboolean window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* view = static_cast<ViewState*>(data);
    view->shell->window_minimized(view->label, (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    return FALSE;
  }

  static void free_view(gpointer data) {
    auto* view = static_cast<ViewState*>(data);
    // No message may reach a window that has gone.
    g_signal_handlers_disconnect_by_data(view->content, view);
    g_object_unref(view->content);
    delete view;
  }
};

bool open_display() {
  if (gtk_init_check(nullptr, nullptr) == FALSE) return false;
  display_opened(std::this_thread::get_id());
  return true;
}

// ---- windows -------------------------------------------------------------------------------------

namespace {

// The work area of the monitor the window is on (before it is shown: the primary or first one).
std::optional<GdkRectangle> work_area(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* surface = gtk_widget_get_window(window); surface && gtk_widget_get_mapped(window))
    monitor = gdk_display_get_monitor_at_window(display, surface);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// The window manager's frame around a shown window: where it is and what it adds to the size.
struct Frame {
  GdkRectangle outer{};
  int extra_width = 0;
  int extra_height = 0;
};
std::optional<Frame> frame(GtkWidget* window) {
  GdkWindow* surface = gtk_widget_get_window(window);
  if (!surface || !gtk_widget_get_mapped(window)) return std::nullopt;
  Frame f;
  gdk_window_get_frame_extents(surface, &f.outer);
  f.extra_width = std::max(0, f.outer.width - gdk_window_get_width(surface));
  f.extra_height = std::max(0, f.outer.height - gdk_window_get_height(surface));
  return f;
}

// `size` shrunk, where it must be, so that the window with its frame fits into the work area.
// A window that cannot be resized keeps its size.
std::pair<int, int> fit(ViewState& view, LogicalSize size) {
  int width = static_cast<int>(size.width), height = static_cast<int>(size.height);
  const auto area = work_area(view.window);
  if (!area || view.fixed_size) return {width, height};
  // An undecorated window gets no frame, even while the one it had is still around it.
  const auto f = gtk_window_get_decorated(GTK_WINDOW(view.window)) ? frame(view.window) : std::nullopt;
  width = std::max(1, std::min(width, area->width - (f ? f->extra_width : 0)));
  height = std::max(1, std::min(height, area->height - (f ? f->extra_height : 0)));
  return {width, height};
}

// Moves a shown window of the given size whose frame would reach out of the work area back in.
void keep_inside(ViewState& view, std::pair<int, int> size) {
  const auto area = work_area(view.window);
  const auto f = frame(view.window);
  if (!area || !f || view.fixed_size) return;
  const int outer_width = size.first + f->extra_width, outer_height = size.second + f->extra_height;
  const int x = std::max(area->x, std::min(f->outer.x, area->x + area->width - outer_width));
  const int y = std::max(area->y, std::min(f->outer.y, area->y + area->height - outer_height));
  gint width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(view.window), &width, &height);
  if (width != size.first || height != size.second)
    gtk_window_resize(GTK_WINDOW(view.window), size.first, size.second);
  if (x != f->outer.x || y != f->outer.y) gtk_window_move(GTK_WINDOW(view.window), x, y);
}

// A window of fixed size stays resizable for GTK, which would otherwise keep it at its page's
// natural size (the size the page had last) and never shrink it; the window manager's hints hold it
// at the size asked for.
void apply_fixed_size(ViewState& view, LogicalSize size) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = static_cast<int>(size.width);
  hints.min_height = hints.max_height = static_cast<int>(size.height);
  gtk_window_set_geometry_hints(GTK_WINDOW(view.window), nullptr, &hints,
                                GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

void apply_min_size(ViewState& view, LogicalSize size) {
  view.min_size = size;
  if (view.fixed_size) return;
  const auto [width, height] = fit(view, size);
  GdkGeometry hints{};
  hints.min_width = width;
  hints.min_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(view.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
}

gboolean mapped(GtkWidget*, GdkEvent*, gpointer data) {
  auto* view = static_cast<ViewState*>(data);
  if (view->min_size) apply_min_size(*view, *view->min_size);
  gint width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(view->window), &width, &height);
  keep_inside(*view, fit(*view, {static_cast<double>(width), static_cast<double>(height)}));
  return FALSE;
}

// Without its frame a shown window that was fitted with one gets the room the frame took.
void refit_undecorated(ViewState& view) {
  if (gtk_window_get_decorated(GTK_WINDOW(view.window)) || !gtk_widget_get_mapped(view.window)) return;
  if (view.min_size) apply_min_size(view, *view.min_size);
  keep_inside(view, fit(view, view.size));
}

// The window's own settings from its configuration: title, size, place, frame, stacking, focus.
void apply_window_config(ViewState& state, const WindowConfig& config) {
  GtkWindow* window = GTK_WINDOW(state.window);
  gtk_window_set_title(window, config.title.c_str());
  state.size = config.size;
  state.fixed_size = !config.resizable;
  const auto [width, height] = fit(state, config.size);
  gtk_window_set_default_size(window, width, height);
  if (state.fixed_size) apply_fixed_size(state, config.size);
  if (config.min_size) apply_min_size(state, *config.min_size);
  if (config.position) {
    gtk_window_move(window, static_cast<int>(config.position->x), static_cast<int>(config.position->y));
  }
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_focus_on_map(window, config.focus && config.focusable);
  // X11 hands a click on an inactive window to it anyway: accept_first_mouse needs nothing here.
  gtk_window_set_accept_focus(window, config.focusable);
}

}  // namespace

DesktopWindow::DesktopWindow(DesktopShell& shell, const WindowConfig& config)
    : WindowCore(shell, config), shell_(shell), config_(config) {}

void DesktopWindow::on_gtk(std::function<void(ViewState&)> work) {
  shell_.run_on_main_thread([weak = self_, work = std::move(work)] {
    auto window = weak.lock();
    if (window && window->native_) work(*window->native_);
  });
}

void DesktopWindow::realise() {
  DesktopShell::Native& shared = *shell_.native_;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* state = new ViewState{&shell_, config_.label, nullptr, nullptr,
                              WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content))};
  WebKitUserScript* bridge =
      webkit_user_script_new(shared.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  g_signal_connect(content, "script-message-received::quillo", G_CALLBACK(DesktopShell::Native::message),
                   state);
  webkit_user_content_manager_register_script_message_handler(content, message_handler);

  // Every window's view shares one web process with a view already made, and the settings of
  // all views, which a view has from its start.
  auto* view =
      shared.process_view
          ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", shared.process_view,
                                         "settings", shared.settings, "user-content-manager", content,
                                         nullptr))
          : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shared.context, "settings",
                                         shared.settings, "user-content-manager", content, nullptr));
  g_object_unref(content);
  if (!shared.process_view) {
    shared.process_view = view;
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&shared.process_view));
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  state->window = window;
  state->view = view;
  g_object_set_data_full(G_OBJECT(window), "quillo-view", state, DesktopShell::Native::free_view);
  apply_window_config(*state, config_);
  if (config_.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
      gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
    shape_to_paint_without_compositor(window);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  if (config_.transparent) keep_frames_fresh(GTK_WIDGET(view));
  g_signal_connect(view, "decide-policy", G_CALLBACK(DesktopShell::Native::decide), state);
  g_signal_connect(view, "create", G_CALLBACK(DesktopShell::Native::create), state);
  g_signal_connect(window, "delete-event", G_CALLBACK(DesktopShell::Native::delete_event), state);
  g_signal_connect(window, "configure-event", G_CALLBACK(DesktopShell::Native::configure), state);
  g_signal_connect(window, "window-state-event", G_CALLBACK(DesktopShell::Native::window_state), state);
  // Once shown, the window manager's frame is known: the window is fitted again with it.
  g_signal_connect(window, "map-event", G_CALLBACK(mapped), state);
  g_signal_connect(window, "map-event", G_CALLBACK(DesktopShell::Native::mapped), state);
  native_ = state;
  const std::string uri = fmt::format("{}/{}", pages_origin, config_.page);
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  bool visible = false;
  bool ignore_cursor = false;
  {
    std::lock_guard lock(mutex_);
    visible = state_.visible;
    ignore_cursor = state_.ignore_cursor_events;
  }
  if (ignore_cursor) set_window_passes_pointer(window, true);
  if (visible) map_toplevel(window, true);
}

std::expected<void, std::string> DesktopWindow::set_size(LogicalSize size) {
  if (auto done = WindowCore::set_size(size); !done) return done;
  on_gtk([size](ViewState& v) {
    v.size = size;
    if (v.fixed_size) apply_fixed_size(v, size);
    const auto fitted = fit(v, size);
    gtk_window_resize(GTK_WINDOW(v.window), fitted.first, fitted.second);
    keep_inside(v, fitted);
  });
  return {};
}

std::expected<void, std::string> DesktopWindow::set_min_size(std::optional<LogicalSize> size) {
  if (auto done = WindowCore::set_min_size(size); !done) return done;
  on_gtk([size](ViewState& v) {
    if (size) {
      apply_min_size(v, *size);
    } else {
      v.min_size.reset();
      if (v.fixed_size)
        apply_fixed_size(v, v.size);
      else
        gtk_window_set_geometry_hints(GTK_WINDOW(v.window), nullptr, nullptr, GdkWindowHints(0));
    }
  });
  return {};
}

std::expected<void, std::string> DesktopWindow::set_position(LogicalPosition position) {
  if (auto done = WindowCore::set_position(position); !done) return done;
  on_gtk([position](ViewState& v) {
    gtk_window_move(GTK_WINDOW(v.window), static_cast<int>(position.x), static_cast<int>(position.y));
  });
  return {};
}

std::expected<void, std::string> DesktopWindow::set_zoom(double factor) {
  if (auto done = WindowCore::set_zoom(factor); !done) return done;
  on_gtk([factor](ViewState& v) { webkit_web_view_set_zoom_level(v.view, factor); });
  return {};
}

std::expected<void, std::string> DesktopWindow::set_decorations(bool on) {
  if (auto done = WindowCore::set_decorations(on); !done) return done;
  on_gtk([on](ViewState& v) {
    gtk_window_set_decorated(GTK_WINDOW(v.window), on);
    refit_undecorated(v);
  });
  return {};
}

std::expected<void, std::string> DesktopWindow::set_always_on_top(bool on) {
  if (auto done = WindowCore::set_always_on_top(on); !done) return done;
  on_gtk([on](ViewState& v) { gtk_window_set_keep_above(GTK_WINDOW(v.window), on); });
  return {};
}

std::expected<void, std::string> DesktopWindow::set_ignore_cursor_events(bool ignore) {
  if (auto done = WindowCore::set_ignore_cursor_events(ignore); !done) return done;
  on_gtk([ignore](ViewState& v) { set_window_passes_pointer(v.window, ignore); });
  return {};
}

std::expected<void, std::string> DesktopWindow::set_focusable(bool focusable) {
  if (auto done = WindowCore::set_focusable(focusable); !done) return done;
  on_gtk([focusable](ViewState& v) { gtk_window_set_accept_focus(GTK_WINDOW(v.window), focusable); });
  return {};
}

std::expected<void, std::string> DesktopWindow::show() {
  if (auto done = WindowCore::show(); !done) return done;
  on_gtk([](ViewState& v) { map_toplevel(v.window, true); });
  return {};
}

std::expected<void, std::string> DesktopWindow::hide() {
  if (auto done = WindowCore::hide(); !done) return done;
  on_gtk([](ViewState& v) { map_toplevel(v.window, false); });
  return {};
}

std::expected<void, std::string> DesktopWindow::minimize() {
  if (auto done = WindowCore::minimize(); !done) return done;
  on_gtk([](ViewState& v) { gtk_window_iconify(GTK_WINDOW(v.window)); });
  return {};
}

std::expected<void, std::string> DesktopWindow::unminimize() {
  if (auto done = WindowCore::unminimize(); !done) return done;
  on_gtk([](ViewState& v) { gtk_window_deiconify(GTK_WINDOW(v.window)); });
  return {};
}

std::expected<void, std::string> DesktopWindow::set_focus() {
  if (auto done = WindowCore::set_focus(); !done) return done;
  on_gtk([](ViewState& v) { gtk_window_present(GTK_WINDOW(v.window)); });
  return {};
}

std::expected<void, std::string> DesktopWindow::close() {
  auto keep = self_.lock();
  if (auto done = WindowCore::close(); !done) return done;
  on_gtk([keep](ViewState& v) {
    GtkWidget* window = v.window;
    keep->native_ = nullptr;
    gtk_widget_destroy(window);  // frees `v`
  });
  return {};
}

std::expected<void, std::string> DesktopWindow::open_inspector() {
  if (!shell_.context().web_inspector)
    return std::unexpected(std::string("the web inspector is off in this build"));
  on_gtk([](ViewState& v) { webkit_web_inspector_show(webkit_web_view_get_inspector(v.view)); });
  return {};
}

// Moves the window with the pointer while the button that pressed on a drag region is held.
void DesktopWindow::start_dragging() {
  on_gtk([](ViewState& v) {
    GdkDisplay* display = gtk_widget_get_display(v.window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(v.window), 1, x, y, gtk_get_current_event_time());
  });
}

// The size and position the window manager gave (main thread).
void DesktopWindow::configured() {
  if (!native_) return;
  gint x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(native_->window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(native_->window), &width, &height);
  const int scale = gtk_widget_get_scale_factor(native_->window);
  std::lock_guard lock(mutex_);
  state_.position = {static_cast<double>(x), static_cast<double>(y)};
  state_.size = {static_cast<double>(width), static_cast<double>(height)};
  state_.scale = scale > 0 ? scale : 1;
}

void DesktopWindow::minimized(bool on) {
  std::lock_guard lock(mutex_);
  state_.minimized = on;
}

// ---- the shell -----------------------------------------------------------------------------------

DesktopShell::DesktopShell(ShellConfig config, ShellContext context, ShellOptions options)
    : ShellCore(std::move(config), std::move(context), std::move(options)),
      native_(std::make_unique<Native>()) {}

DesktopShell::~DesktopShell() = default;

std::expected<void, std::string> DesktopShell::prepare() {
  Native& native = *native_;
  native.main_thread = std::this_thread::get_id();
  native.root = pages_root();
  native.token = headless::random_hex(32);
  native.bridge_script =
      headless::desktop_bridge_script(context_.version, context_.site_url, options_.page_test,
                                      message_handler, native.token, desktop_double_click_ms());

  // Local storage and the web view's caches live with the program's data.
  std::string data_folder;
  std::string cache_folder;
  if (auto data = app_data_dir()) data_folder = (*data / "webview").string();
  if (auto cache = temp_dir()) cache_folder = (*cache / "webview-cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_folder.empty() ? nullptr : data_folder.c_str(), "base-cache-directory",
      cache_folder.empty() ? nullptr : cache_folder.c_str(), nullptr);
  native.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The pages are the program's own few: caches sized for a document viewer, and no spare web
  // process kept.
  webkit_web_context_set_cache_model(native.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  native.settings = webkit_settings_new();
  // The pages are small and still: drawn without accelerated compositing, which costs the web
  // process some 80 MB; no page cache, as a window never goes back to a page it left.
  webkit_settings_set_hardware_acceleration_policy(native.settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(native.settings, FALSE);
  // Window requests reach the policy (which never opens one) even when no click started them.
  webkit_settings_set_javascript_can_open_windows_automatically(native.settings, TRUE);
  // The inspector is there in developer builds only.
  webkit_settings_set_enable_developer_extras(native.settings, context_.web_inspector ? TRUE : FALSE);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(native.context);
  // The pages' scheme is the program's own: a secure origin, like the pages' server's loopback.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(pages_scheme).c_str());
  webkit_web_context_register_uri_scheme(native.context, std::string(pages_scheme).c_str(), Native::serve,
                                         this, nullptr);

  if (auto started = start(); !started) return started;
  log::info(log::target::lib, "Pages shown in desktop windows on display {}",
            gdk_display_get_name(gdk_display_get_default()));
  return {};
}

std::shared_ptr<WindowCore> DesktopShell::make_window(const WindowConfig& config) {
  return adopt(std::make_shared<DesktopWindow>(*this, config));
}

std::shared_ptr<WindowCore> DesktopShell::adopt(std::shared_ptr<DesktopWindow> window) {
  window->self_ = window;
  run_on_main_thread([weak = window->self_] {
    if (auto made = weak.lock()) made->realise();
  });
  return window;
}

void DesktopShell::run_on_main_thread(std::function<void()> work) {
  std::lock_guard lock(native_->queue_mutex);
  native_->queue.push_back(std::move(work));
  if (native_->scheduled) return;
  native_->scheduled = true;
  Native::schedule_drain(native_.get());
}

int DesktopShell::run() {
  if (!run_setup()) return 1;
  // Every window draws on this thread: what may wait goes to the blocking pool.
  const runtime::NoBlockingScope no_blocking("GTK");
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (exit_code_) return *exit_code_;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
}

void DesktopShell::exit(int code) {
  request_exit(code);
  g_main_context_wakeup(nullptr);
}

void DesktopShell::evaluate_script(const std::string& label, const std::string& script, ScriptDone done) {
  auto found = std::dynamic_pointer_cast<DesktopWindow>(window(label));
  if (!found || !found->native_) {
    if (done) done(std::unexpected(window_not_found_error(label)));
    return;
  }
  WebKitWebView* view = found->native_->view;
  const char* shown = webkit_web_view_get_uri(view);
  // Scripts of the shell run only in the shell's own pages.
  if (!shown || !is_page_uri(shown)) {
    if (done) done(std::unexpected(std::string("the window shows no page of the program")));
    return;
  }
  auto* pending = done ? new ScriptDone(std::move(done)) : nullptr;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      pending == nullptr ? nullptr
                         : +[](GObject* source, GAsyncResult* result, gpointer data) {
                             std::unique_ptr<ScriptDone> callback(static_cast<ScriptDone*>(data));
                             GError* error = nullptr;
                             JSCValue* value =
                                 webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                             if (!value) {
                               std::string message = error ? error->message : "script failed";
                               if (error) g_error_free(error);
                               (*callback)(std::unexpected(std::move(message)));
                               return;
                             }
                             gchar* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                             std::string json = text ? text : "null";
                             g_free(text);
                             g_object_unref(value);
                             (*callback)(std::move(json));
                           },
      pending);
}

void DesktopShell::deliver_event(std::string_view label, std::string_view event,
                                 std::string_view payload_json) {
  const std::string text = fmt::format("{{\"event\":{},\"payload\":{}}}",
                                       json::dump_compact(json::OrderedJson(std::string(event))),
                                       payload_json.empty() ? std::string_view("null") : payload_json);
  // Called with the shell's lock held: the windows are looked up on the main thread.
  std::weak_ptr<Shell> weak = weak_from_this();
  run_on_main_thread([weak, label = std::string(label), text] {
    auto shell = std::static_pointer_cast<DesktopShell>(weak.lock());
    if (!shell) return;
    for (const std::string& each : shell->window_labels()) {
      if (label.empty() || each == label) shell->evaluate_script(each, deliver_script(text));
    }
  });
}

void DesktopShell::take_message(const std::string& label, std::string doc, std::string_view text) {
  headless::BridgeParse parse = headless::parse_bridge_message(text);
  if (!parse.id) return;
  std::weak_ptr<Shell> weak = weak_from_this();
  json::OrderedJson extra;
  extra["doc"] = std::move(doc);
  // Answers may come from any thread; they reach the page on the main thread.
  auto respond = [weak, label, extra = std::move(extra), id = *parse.id](InvokeResult result) {
    auto shell = weak.lock();
    if (!shell) return;
    shell->run_on_main_thread([weak, label, text = headless::bridge_answer_text(id, result, extra)] {
      if (auto app = std::static_pointer_cast<DesktopShell>(weak.lock()))
        app->evaluate_script(label, deliver_script(text));
    });
  };
  if (!parse.message) {
    respond(std::unexpected(parse.message.error()));
    return;
  }
  // The call runs as main-thread work of its own, outside WebKit's signal.
  run_on_main_thread(
      [weak, label, message = std::move(*parse.message), respond = std::move(respond)]() mutable {
        auto app = std::static_pointer_cast<DesktopShell>(weak.lock());
        if (!app) return;
        if (message.kind == headless::BridgeMessage::Kind::invoke) {
          const std::string command = message.name;
          InvokeCall call{command, std::move(message.args), label, app->handle(), InvokeResponder(respond)};
          app->dispatch_invoke(call);
          return;
        }
        auto target = std::dynamic_pointer_cast<DesktopWindow>(app->window(label));
        if (!target) {
          respond(std::unexpected(window_not_found_error(label)));
          return;
        }
        std::expected<void, std::string> done;
        if (message.name == "hide") {
          done = target->hide();
        } else if (message.name == "minimize") {
          done = target->minimize();
        } else if (message.name == "start_dragging") {
          target->start_dragging();
        } else {
          respond(std::unexpected(std::string("unknown window operation")));
          return;
        }
        respond(done ? InvokeResult(json::OrderedJson()) : InvokeResult(std::unexpected(done.error())));
      });
}

namespace {

// "txt" gives "*.[tT][xX][tT]": the chooser's patterns match case, an extension filter should not.
std::string extension_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      pattern +=
          fmt::format("[{}{}]", static_cast<char>(std::tolower(u)), static_cast<char>(std::toupper(u)));
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      pattern += fmt::format("[{}]", c);
    } else {
      pattern.push_back(c);
    }
  }
  return pattern;
}

}  // namespace

FileDialogAnswer DesktopShell::open_file_dialog(const FileDialogOptions& options) {
  return choose_file(FileDialogKind::open, options);
}

FileDialogAnswer DesktopShell::save_file_dialog(const FileDialogOptions& options) {
  return choose_file(FileDialogKind::save, options);
}

FileDialogAnswer DesktopShell::choose_file(FileDialogKind kind, const FileDialogOptions& options) {
  if (std::this_thread::get_id() != native_->main_thread) {
    log::error(log::target::lib, "A file dialog was asked for off the main thread");
    return FileDialogAnswer::cancelled();
  }
  const bool save = kind == FileDialogKind::save;
  const std::string title = !options.title.empty() ? options.title : save ? "Save File" : "Open File";
  GtkWindow* parent = nullptr;
  if (auto main = std::dynamic_pointer_cast<DesktopWindow>(window("main"));
      main && main->native_ && gtk_widget_get_visible(main->native_->window)) {
    parent = GTK_WINDOW(main->native_->window);
  }
  std::unique_ptr<GtkFileChooserNative, UnrefGObject> dialog(gtk_file_chooser_native_new(
      title.c_str(), parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  if (options.filter) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, options.filter->name.c_str());
    for (const std::string& extension : options.filter->extensions)
      gtk_file_filter_add_pattern(filter, extension_pattern(extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
  if (options.folder) gtk_file_chooser_set_current_folder(chooser, options.folder->c_str());
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (options.file_name) gtk_file_chooser_set_current_name(chooser, options.file_name->c_str());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog.get()), TRUE);
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get())) != GTK_RESPONSE_ACCEPT)
    return FileDialogAnswer::cancelled();
  std::unique_ptr<GFile, UnrefGObject> file(gtk_file_chooser_get_file(chooser));
  if (!file) return FileDialogAnswer::cancelled();
  if (gchar* path = g_file_get_path(file.get())) {
    std::filesystem::path chosen(path);
    g_free(path);
    return FileDialogAnswer::local(std::move(chosen));
  }
  gchar* uri = g_file_get_uri(file.get());
  std::string address = uri ? uri : "";
  g_free(uri);
  return FileDialogAnswer::other(std::move(address));
}

void DesktopShell::hand_off_link(const std::string& label, const std::string& uri) {
  const std::string scheme = scheme_of(uri);
  if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") {
    if (auto opened = open_url(uri); !opened) {
      log::warn(log::target::lib, "Failed to open {} from window {}: {}", log::url_without_query(uri), label,
                opened.error());
    }
    return;
  }
  log::warn(log::target::lib, "Refused to open {} from window {}", log::url_without_query(uri), label);
}

void DesktopShell::close_requested(const std::string& label) {
  auto target = window(label);
  if (!target) return;
  WindowEvent event(WindowEventKind::close_requested, label);
  if (config_.window_event_handler) config_.window_event_handler(handle(), *target, event);
  if (!event.close_prevented()) (void)target->close();
}

void DesktopShell::window_configured(const std::string& label) {
  if (auto target = std::dynamic_pointer_cast<DesktopWindow>(window(label))) target->configured();
}

void DesktopShell::window_minimized(const std::string& label, bool minimized) {
  if (auto target = std::dynamic_pointer_cast<DesktopWindow>(window(label))) target->minimized(minimized);
}

}  // namespace quillo::platform::webkitgtk
