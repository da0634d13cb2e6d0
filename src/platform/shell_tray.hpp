/*
 * Holds the data of one tray icon: what it shows and the handlers that hear of clicks. The whole
 * TrayConfig goes to build_tray; later calls replace its icon or tooltip, naming the tray by id.
 */
#pragma once
// The shell's tray icon and its menu, and the user's clicks on them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app_handle.hpp"

namespace quillo::platform {

struct MenuEntry {
  enum class Kind { item, separator };
  Kind kind = Kind::item;
  std::string id;
  std::string label;
  bool enabled = true;
  std::optional<std::string> accelerator;

  static MenuEntry item(std::string id, std::string label) {
    return MenuEntry{Kind::item, std::move(id), std::move(label), true, std::nullopt};
  }
  // Both id and label stay empty, so code that looks entries up by id has to check kind first.
  static MenuEntry separator() { return MenuEntry{Kind::separator, {}, {}, true, std::nullopt}; }
};

// An RGBA picture, 4 bytes a pixel, rows top to bottom.
struct RgbaImage {
  // The length must be width * height * 4, which nothing here checks: a 2x3 picture takes 24
  // bytes.
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

enum class TrayEventKind { click, double_click, enter, leave, move };
enum class MouseButton { left, right, middle };

struct TrayEvent {
  TrayEventKind kind = TrayEventKind::click;
  MouseButton button = MouseButton::left;
};

using TrayEventHandler = std::function<void(const AppHandle&, const TrayEvent&)>;
using MenuEventHandler = std::function<void(const AppHandle&, std::string_view item_id)>;

struct TrayConfig {
  std::string id;
  RgbaImage icon;
  std::string tooltip;
  std::vector<MenuEntry> menu;
  bool menu_on_left_click = false;
  TrayEventHandler on_tray_event;
  MenuEventHandler on_menu_event;
};

}  // namespace quillo::platform
