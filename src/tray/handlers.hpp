#pragma once
// What the tray does for the user: the tray menu's entries, the double click on the tray icon and
// the rule for bringing the main window forward. (Close requests only hide a window: the start-up's
// window-event handler, app/startup.hpp; the program ends through the tray's "Quit Quillo".)
#include <functional>
#include <string_view>

#include "platform/app_handle.hpp"
#include "platform/shell_tray.hpp"

namespace quillo::tray {

inline constexpr std::string_view main_label = "main";

// Starts a hands-free dictation or stops the one that runs (the dictation engine's toggle; this
// module cannot link the engine, which links it).
using DictationToggle = std::function<void(const platform::AppHandle&)>;

// The menu entries: "show" brings the main window forward, "dictate" runs the toggle, "settings"
// brings it forward and sends the pages `navigate` "settings" whenever the main window exists,
// "quit" ends the event loop with exit code 0. Other ids are ignored.
void on_tray_menu_event(const platform::AppHandle& app, std::string_view item_id,
                        const DictationToggle& toggle);
// The menu handler the tray is built with.
platform::MenuEventHandler tray_menu_handler(DictationToggle toggle);
// A double click with any button restores, shows and focuses the main window, whatever runs.
void on_tray_icon_event(const platform::AppHandle& app, const platform::TrayEvent& event);

// Brings the main window forward, except while a dictation or a Vaver Avor is active and for 2 s
// after a click on the Vezov window.
void show_main_window(const platform::AppHandle& app);

}  // namespace quillo::tray
