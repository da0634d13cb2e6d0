#pragma once
// The tray icon and its menu, built once by the setup step (through SetupServices::build_tray,
// filled in by main.cpp: the application core does not link this module).
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/shell_tray.hpp"
#include "tray/handlers.hpp"

namespace quillo::tray {

inline constexpr std::string_view tray_id = "quillo-tray";
inline constexpr std::string_view tray_tooltip = "Quillo - Ready";
inline constexpr std::uint32_t tray_icon_size = 44;
// The idle waveform, nine bar heights left to right (the ends differ on purpose).
inline constexpr std::array<float, 9> tray_idle_shape = {0.163f, 0.303f, 0.659f, 0.564f, 1.0f,
                                                         0.564f, 0.659f, 0.303f, 0.165f};

// Draws nine bar heights (0 to 1) as the RGBA bytes of the tray picture.
using TrayIconRenderer = std::function<std::vector<std::uint8_t>(const std::array<float, 9>& heights)>;

// What the tray is built with: its picture and its two handlers.
struct TrayServices {
  TrayIconRenderer render_tray_icon;
  platform::TrayEventHandler on_tray_icon_event;
  platform::MenuEventHandler on_tray_menu_event;
};

// The program's: render_tray_icon, on_tray_icon_event and the menu handler with `toggle`.
TrayServices tray_services(DictationToggle toggle);

// "Open Quillo", "Start Dictation", a separator, "Settings", "Quit Quillo".
std::vector<platform::MenuEntry> tray_menu();

// Builds the tray icon with its menu and logs "System tray built successfully"; the shell's
// error otherwise (setup then ends the program).
std::expected<void, std::string> build_tray(const platform::AppHandle& app, const TrayServices& services);

}  // namespace quillo::tray
