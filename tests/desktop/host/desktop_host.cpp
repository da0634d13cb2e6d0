// The desktop-window test program: the program's own start-up (app::run with the command table) on
// a test subclass of the desktop shell that records the opener's links and the windows' hides,
// closes and drags (the opener acts on nothing off the system desktop). It takes requests on standard input,
// one a line, handled on the main thread, and answers each with lines that begin with "@":
//   eval <label> <script>                   runs a script in a window's page: "@result <json>"
//   emit <event> <payload json>             to every window
//   emit_to <label> <event> <payload json>  to one window
//   window <label> <page>                   creates a window showing a page
//   windows                                 "@window <label>" for each window
//   wm_close <title>                        the window manager's close request to a window
//   records                                 the test shell's records, "@record <line>" each, and
//                                           "@record invoke <command>" for each command a page called
//   sign_in                                 stores an access token, as a sign-in would
//   toplevels                               "@toplevel <title>" for each shown GTK window
//   picture <page>                          the page's own picture, drawn afresh by WebKit (its
//                                           snapshot): "@picture <width> <height> <pixels>", each
//                                           pixel premultiplied "aarrggbb", row by row
// With QUILLO_DESKTOP_HOST_DEV_BUILD=1 it runs as a developer build would: `is_dev_build` answers
// true, `open_devtools` opens the inspector, the developer panel is served.
// Answers end with "@ok" or "@error <text>". The end of standard input ends the program.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "account/sign_in.hpp"
#include "app/app.hpp"
#include "app/app_state.hpp"
#include "dictation/dictation.hpp"
#include "dictation/output_worker.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/system_commands.hpp"
#include "platform/webkitgtk/desktop_shell.hpp"
#include "tray/tray.hpp"
#include "vezov/pulse_watchers.hpp"

namespace {

using namespace quillo;

std::mutex output_mutex;

void answer(const std::string& lines) {
  std::lock_guard lock(output_mutex);
  std::cout << lines << std::flush;
}

// The records of the calls the tests look for: the opener's links and the windows' hides, closes
// and drags, each still done by the desktop shell (the opener does nothing off the system desktop).
class Records {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The commands the pages have called, in the order they came.
Records invoked;

class TestDesktopWindow : public platform::webkitgtk::DesktopWindow {
 public:
  TestDesktopWindow(platform::webkitgtk::DesktopShell& shell, const platform::WindowConfig& config,
                    Records& records)
      : DesktopWindow(shell, config), records_(records) {}

  std::expected<void, std::string> hide() override {
    records_.add("window " + label() + " hide");
    return DesktopWindow::hide();
  }
  std::expected<void, std::string> close() override {
    records_.add("window " + label() + " close");
    return DesktopWindow::close();
  }
  void start_dragging() override {
    records_.add("window " + label() + " start_dragging");
    DesktopWindow::start_dragging();
  }

 private:
  Records& records_;
};

class TestDesktopShell : public platform::webkitgtk::DesktopShell {
 public:
  using DesktopShell::DesktopShell;

  std::vector<std::string> calls() { return records_.lines(); }

  std::expected<void, std::string> open_url(std::string_view url) override {
    records_.add("open_url " + std::string(url));
    return DesktopShell::open_url(url);
  }

 protected:
  std::shared_ptr<platform::WindowCore> make_window(const platform::WindowConfig& config) override {
    return adopt(std::make_shared<TestDesktopWindow>(*this, config, records_));
  }

 private:
  Records records_;
};

// The page's own picture has come (see `picture` above).
void answer_picture(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  cairo_surface_t* page = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!page) {
    answer(fmt::format("@error no picture: {}\n", error ? error->message : "none"));
    if (error) g_error_free(error);
    return;
  }
  cairo_surface_flush(page);
  const int width = cairo_image_surface_get_width(page);
  const int height = cairo_image_surface_get_height(page);
  const int stride = cairo_image_surface_get_stride(page);
  const unsigned char* data = cairo_image_surface_get_data(page);
  std::string line = fmt::format("@picture {} {}", width, height);
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    for (int x = 0; x < width; ++x) line += fmt::format(" {:08x}", row[x]);
  }
  cairo_surface_destroy(page);
  answer(line + "\n@ok\n");
}

// The web view of the toplevel window that shows `page`, or none.
WebKitWebView* view_showing(const std::string& page) {
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* at = windows; at && !found; at = at->next) {
    GtkWidget* child = GTK_IS_BIN(at->data) ? gtk_bin_get_child(GTK_BIN(at->data)) : nullptr;
    if (!child || !WEBKIT_IS_WEB_VIEW(child)) continue;
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(child));
    if (uri && std::string_view(uri).ends_with("/" + page)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return found;
}

std::string rest_of(std::istringstream& in) {
  std::string rest;
  std::getline(in >> std::ws, rest);
  return rest;
}

// Runs on the main thread; `eval` answers later, from its script's end.
void handle(TestDesktopShell& shell, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  std::expected<void, std::string> done;
  if (verb == "eval") {
    std::string label;
    in >> label;
    shell.evaluate_script(label, rest_of(in), [](std::expected<std::string, std::string> result) {
      answer(result ? "@result " + *result + "\n@ok\n" : "@error " + result.error() + "\n");
    });
    return;
  }
  if (verb == "emit") {
    std::string event;
    in >> event;
    done = shell.emit(event, rest_of(in));
  } else if (verb == "emit_to") {
    std::string label, event;
    in >> label >> event;
    done = shell.emit_to(label, event, rest_of(in));
  } else if (verb == "window") {
    platform::WindowConfig config;
    in >> config.label >> config.page;
    config.title = config.label;
    config.size = {120, 80};
    if (auto created = shell.create_window(config); !created) done = std::unexpected(created.error());
  } else if (verb == "windows") {
    std::string lines;
    for (const std::string& label : shell.window_labels()) lines += "@window " + label + "\n";
    answer(lines + "@ok\n");
    return;
  } else if (verb == "wm_close") {
    // What a window manager's close button sends: a delete event to the GTK window.
    const std::string title = rest_of(in);
    bool found = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* at = windows; at; at = at->next) {
      GtkWindow* window = GTK_WINDOW(at->data);
      if (gtk_window_get_title(window) && title == gtk_window_get_title(window)) {
        gtk_window_close(window);
        found = true;
      }
    }
    g_list_free(windows);
    if (!found) done = std::unexpected("no window titled " + title);
  } else if (verb == "toplevels") {
    std::string lines;
    GList* windows = gtk_window_list_toplevels();
    for (GList* at = windows; at; at = at->next) {
      GtkWindow* window = GTK_WINDOW(at->data);
      const char* title = gtk_window_get_title(window);
      if (gtk_widget_get_visible(GTK_WIDGET(window)))
        lines += fmt::format("@toplevel {}\n", title ? title : "");
    }
    g_list_free(windows);
    answer(lines + "@ok\n");
    return;
  } else if (verb == "picture") {
    const std::string page = rest_of(in);
    WebKitWebView* view = view_showing(page);
    if (!view) {
      answer("@error no window shows " + page + "\n");
      return;
    }
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr, answer_picture,
                                 nullptr);
    return;
  } else if (verb == "sign_in") {
    shell.state<app::AppState>().account.replace_jwt("desktop-test-token", app::SpeechTokenCache::keep);
  } else if (verb == "records") {
    std::string lines;
    for (const std::string& call : shell.calls()) lines += "@record " + call + "\n";
    for (const std::string& command : invoked.lines()) lines += "@record invoke " + command + "\n";
    answer(lines + "@ok\n");
    return;
  } else {
    done = std::unexpected("unknown request " + verb);
  }
  answer(done ? std::string("@ok\n") : "@error " + done.error() + "\n");
}

void serve_requests(std::weak_ptr<TestDesktopShell> weak) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto shell = weak.lock();
    if (!shell) return;
    shell->run_on_main_thread([weak, line] {
      if (auto app = weak.lock()) handle(*app, line);
    });
  }
  if (auto shell = weak.lock()) shell->exit(0);
}

const bool dev_build = [] {
  const char* value = std::getenv("QUILLO_DESKTOP_HOST_DEV_BUILD");
  return value && std::string_view(value) == "1";
}();

bool dispatch(platform::InvokeCall& call) {
  invoked.add(call.command);
  if (dev_build && call.command == "is_dev_build") {
    call.responder.respond(json::OrderedJson(true));
    return true;
  }
  if (dev_build && call.command == "open_devtools") {
    auto opened = ipc::open_devtools(call.app, call.window_label, true);
    call.responder.respond(opened ? platform::InvokeResult(json::OrderedJson())
                                  : platform::InvokeResult(std::unexpected(opened.error())));
    return true;
  }
  return ipc::invoke_dispatcher(call);
}

app::SetupServices setup_services() {
  app::SetupServices services;
  services.dictation_output_task = dictation::dictation_output_task;
  services.build_tray = [](const platform::AppHandle& app) {
    return tray::build_tray(app, tray::tray_services(dictation::toggle_dictation));
  };
  services.show_main_window = tray::show_main_window;
  services.pulse_position_thread = [](platform::AppHandle app) {
    vezov::pulse_hover_monitor(std::move(app), [] { return dictation::capture_foreground_target(); });
  };
  services.pulse_theme_thread = vezov::pulse_theme_thread;
  services.handle_deep_link = account::handle_deep_link;
  return services;
}

}  // namespace

int main() {
  app::run(
      dispatch, setup_services(),
      [](platform::ShellConfig config,
         platform::ShellContext context) -> std::expected<std::shared_ptr<platform::Shell>, std::string> {
        if (!platform::webkitgtk::open_display()) return std::unexpected(std::string("no display opens"));
        if (dev_build) {
          context.withheld_pages.clear();
          context.web_inspector = true;
        }
        auto shell = TestDesktopShell::build<TestDesktopShell>(
            std::move(config), std::move(context), {.pages_root = QUILLO_SOURCE_DIR "/desktop-ui"});
        if (!shell) return std::unexpected(shell.error());
        std::shared_ptr<TestDesktopShell> test_shell = *shell;
        std::thread(serve_requests, std::weak_ptr<TestDesktopShell>(test_shell)).detach();
        return test_shell;
      });
}
