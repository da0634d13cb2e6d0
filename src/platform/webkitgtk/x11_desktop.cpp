#include "platform/webkitgtk/x11_desktop.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/webkitgtk/desktop_module.hpp"
#include "runtime/thread_rules.hpp"

namespace quillo::platform::webkitgtk {

namespace {

constexpr auto gtk_answer_limit = std::chrono::seconds(2);

std::atomic<std::thread::id> gtk_thread{};

// Runs `work` on the GTK thread and waits for its answer; none when the thread does not answer in
// time (its event loop is not running).
template <class F>
auto on_gtk_thread(F work) -> std::optional<decltype(work())> {
  using Answer = decltype(work());
  if (std::this_thread::get_id() == gtk_thread.load()) return work();
  runtime::assert_may_block("the desktop's answer from the GTK thread");
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  auto* job = new std::function<void()>([promise, work] { promise->set_value(work()); });
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  if (future.wait_for(gtk_answer_limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// ---- the desktop: GDK's monitors and the colour scheme -------------------------------------------

class GdkDesktop final : public Desktop {
 public:
  std::expected<std::vector<Monitor>, std::string> monitors() override {
    if (!gdk_display_get_default()) return fallback_.monitors();
    auto answer = on_gtk_thread([] {
      std::vector<Monitor> found;
      GdkDisplay* display = gdk_display_get_default();
      const int count = gdk_display_get_n_monitors(display);
      for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle whole{}, work{};
        gdk_monitor_get_geometry(monitor, &whole);
        gdk_monitor_get_workarea(monitor, &work);
        const int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
        // GDK counts in logical pixels; the screen's are s times as many.
        const auto physical = [s](const GdkRectangle& r) {
          return ScreenRect{r.x * s, r.y * s, (r.x + r.width) * s, (r.y + r.height) * s};
        };
        found.push_back(Monitor{physical(whole), physical(work), static_cast<double>(s)});
      }
      return found;
    });
    if (!answer) return std::unexpected(std::string("the desktop did not answer"));
    return *answer;
  }

  // The desktop's colour scheme: GSettings' org.gnome.desktop.interface color-scheme, "prefer-dark"
  // being dark and "default" or "prefer-light" light. Without the setting, the scheme is dark.
  // The GTK thread reads it when the display opens and again on each change; other threads (the
  // tray's drawing on the run time, the theme watcher) take the last reading and never wait.
  bool light_theme() override {
    if (!gdk_display_get_default()) return fallback_.light_theme();
    if (std::this_thread::get_id() == gtk_thread.load()) return read_color_scheme();
    return light_.load();
  }

  // GTK thread: the first reading, then one on every change of the setting.
  void follow_color_scheme() {
    read_color_scheme();
    if (!settings_) return;
    g_signal_connect(settings_, "changed::color-scheme", G_CALLBACK(+[](GSettings*, gchar*, gpointer self) {
                       static_cast<GdkDesktop*>(self)->read_color_scheme();
                     }),
                     this);
  }

 private:
  // GTK thread only. One settings object is kept, so that the backend follows changes.
  bool read_color_scheme() {
    if (!settings_) {
      GSettingsSchemaSource* source = g_settings_schema_source_get_default();
      if (!source) return false;
      GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
      if (!schema) return false;
      const bool has_key = g_settings_schema_has_key(schema, "color-scheme");
      if (has_key) settings_ = g_settings_new_full(schema, nullptr, nullptr);
      g_settings_schema_unref(schema);
      if (!settings_) return false;
    }
    gchar* scheme = g_settings_get_string(settings_, "color-scheme");
    const bool light = scheme && std::strcmp(scheme, "prefer-dark") != 0;
    g_free(scheme);
    light_.store(light);
    return light;
  }

  std::atomic<bool> light_{false};  // the GTK thread's last reading
  GSettings* settings_ = nullptr;   // kept for the life of the program
  SimulatedDesktop fallback_;
};

}  // namespace

void display_opened(std::thread::id thread) {
  gtk_thread.store(thread);
  auto desktop = std::make_shared<GdkDesktop>();  // kept for the life of the program
  desktop->follow_color_scheme();
  install_display_desktop(std::move(desktop));
}

}  // namespace quillo::platform::webkitgtk
