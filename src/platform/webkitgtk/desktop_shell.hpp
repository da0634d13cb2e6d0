#pragma once
// The desktop shell: the shell's services (platform/shell_core.hpp) with real windows. Each window is a GTK
// window holding one WebKitGTK web view that shows its page from the pages' folder through the program's own
// URI scheme, with the same files and policy headers as the pages' server. The script bridge is a script
// message handler (page to native) and evaluated scripts (native to page); both run on the GTK thread, which
// is the shell's main thread, and answers of tasks are carried there.
//
// A window never opens a second web view: a new-window request or a navigation away from the
// pages' origin leaves the page as it is, and an http(s), mailto or tel link goes to the system's
// opener once; other links are refused with a log line that leaves out their query.
//
// GTK and WebKit headers stay inside this backend's .cpp files.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/shell_core.hpp"

namespace quillo::platform {
class TrayIcon;
}

namespace quillo::platform::webkitgtk {

// The pages' own scheme and origin: "quillo-app://localhost/index.html".
inline constexpr std::string_view pages_scheme = "quillo-app";
inline constexpr std::string_view pages_origin = "quillo-app://localhost";

// Opens the display for GTK on the calling thread, which then must run the shell; false when
// no display opens.
bool open_display();

class DesktopShell;
struct ViewState;  // one window's GTK objects, defined in the .cpp

// A window's state (WindowCore) whose calls also act on its GTK window, on the main thread.
class DesktopWindow : public WindowCore {
 public:
  DesktopWindow(DesktopShell& shell, const WindowConfig& config);

  std::expected<void, std::string> set_size(LogicalSize size) override;
  std::expected<void, std::string> set_min_size(std::optional<LogicalSize> size) override;
  std::expected<void, std::string> set_position(LogicalPosition position) override;
  std::expected<void, std::string> set_zoom(double factor) override;
  std::expected<void, std::string> set_decorations(bool on) override;
  std::expected<void, std::string> set_always_on_top(bool on) override;
  std::expected<void, std::string> set_ignore_cursor_events(bool ignore) override;
  std::expected<void, std::string> set_focusable(bool focusable) override;
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> minimize() override;
  std::expected<void, std::string> unminimize() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<void, std::string> close() override;
  // The web view's inspector, where the shell's context offers it.
  std::expected<void, std::string> open_inspector() override;
  // Moves the window with the pointer while the button that pressed on a drag region is held.
  virtual void start_dragging();

 private:
  friend class DesktopShell;
  friend struct ViewState;

  // Runs `work` with the GTK window on the main thread, once it exists.
  void on_gtk(std::function<void(ViewState&)> work);
  // Makes the GTK window and its web view and loads the page (main thread).
  void realise();
  // The size and position the window manager gave (main thread).
  void configured();
  void minimized(bool on);

  DesktopShell& shell_;
  const WindowConfig config_;
  std::weak_ptr<DesktopWindow> self_;
  ViewState* native_ = nullptr;  // main thread only; null until made and after it is destroyed
};

class DesktopShell : public ShellCore {
 public:
  // Needs open_display() to have succeeded on this thread. The options' page serving is not used:
  // the pages go to the windows through the URI scheme. `Shell` is this class or a subclass.
  template <class Shell = DesktopShell>
  static std::expected<std::shared_ptr<Shell>, std::string> build(ShellConfig config, ShellContext context,
                                                                  ShellOptions options) {
    auto shell = std::make_shared<Shell>(std::move(config), std::move(context), options);
    if (auto ready = shell->prepare(); !ready) return std::unexpected(ready.error());
    return shell;
  }
  DesktopShell(ShellConfig config, ShellContext context, ShellOptions options);
  ~DesktopShell() override;

  int run() override;
  void exit(int code) override;
  void run_on_main_thread(std::function<void()> work) override;

  // The tray, kept as every shell keeps it and shown by the tray backend (desktop_tray.cpp).
  std::expected<void, std::string> build_tray(TrayConfig config) override;
  std::expected<void, std::string> set_tray_icon(std::string_view id, RgbaImage image) override;
  std::expected<void, std::string> set_tray_tooltip(std::string_view id, std::string_view tooltip) override;
  // Shown only while a tray host has taken the icon. Call on the thread that built the tray.
  bool tray_shown() override;
  // GTK's file chooser (the desktop portal's where one runs), modal to the main window while that
  // is shown. Called on the main thread, it waits in a nested main loop, in which the other
  // main-thread work goes on.
  FileDialogAnswer open_file_dialog(const FileDialogOptions& options) override;
  FileDialogAnswer save_file_dialog(const FileDialogOptions& options) override;

  // Runs `script` in the top frame of window `label`'s page; `done`, when given, gets the result's
  // JSON text or the error, on the main thread. Call on the main thread.
  using ScriptDone = std::function<void(std::expected<std::string, std::string>)>;
  void evaluate_script(const std::string& label, const std::string& script, ScriptDone done = nullptr);

  struct Native;  // the GTK side, defined in the .cpp

 protected:
  // The web context, the pages' scheme and the bridge script, then the services and windows.
  std::expected<void, std::string> prepare();
  std::shared_ptr<WindowCore> make_window(const WindowConfig& config) override;
  // Realises `window` on the main thread and answers it.
  std::shared_ptr<WindowCore> adopt(std::shared_ptr<DesktopWindow> window);
  void deliver_event(std::string_view label, std::string_view event, std::string_view payload_json) override;

 private:
  friend struct Native;
  friend class DesktopWindow;

  // What the GTK side hands over, on the main thread.
  void take_message(const std::string& label, std::string doc, std::string_view text);
  void hand_off_link(const std::string& label, const std::string& uri);
  void close_requested(const std::string& label);
  void window_configured(const std::string& label);
  void window_minimized(const std::string& label, bool minimized);
  FileDialogAnswer choose_file(FileDialogKind kind, const FileDialogOptions& options);

  // The GTK side of the shell; created on the main thread in build().
  std::unique_ptr<Native> native_;
  // The tray icon on the desktop, when one is shown; used on the thread that built the tray.
  std::shared_ptr<TrayIcon> tray_icon_;
  std::thread::id tray_thread_;
};

}  // namespace quillo::platform::webkitgtk
