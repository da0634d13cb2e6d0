#include "tray/tray.hpp"

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "platform/fake/fake_shell.hpp"

namespace quillo::tray {
namespace {

// Stands for the drawing: one byte per bar, so the test sees which heights were drawn.
std::vector<std::uint8_t> bar_bytes(const std::array<float, 9>& heights) {
  std::vector<std::uint8_t> out;
  // Each byte is the height in steps of 0.004, cut to a whole number: 0.5 gives 125. Heights must
  // lie from 0 to just under 1.024, because converting a float too large for a byte is undefined.
  for (float h : heights) out.push_back(static_cast<std::uint8_t>(h * 1000.0f / 4.0f));
  return out;
}

TEST(Tray, IsBuiltWithItsIdTooltipMenuImageAndHandlers) {
  auto shell = platform::fake::FakeShell::build({}, {}).value();
  int menu_events = 0;
  int tray_events = 0;
  const TrayServices services{
      bar_bytes, [&](const platform::AppHandle&, const platform::TrayEvent&) { ++tray_events; },
      [&](const platform::AppHandle&, std::string_view id) { menu_events += id == "quit"; }};
  log::Capture logged;
  ASSERT_TRUE(build_tray(shell, services));
  EXPECT_EQ(logged.count("System tray built successfully"), 1u);

  const platform::TrayConfig tray = shell->tray().value();
  EXPECT_EQ(tray.id, "quillo-tray");
  EXPECT_EQ(tray.tooltip, "Quillo - Ready");
  EXPECT_TRUE(tray.menu_on_left_click);
  using Kind = platform::MenuEntry::Kind;
  const std::vector<std::tuple<Kind, std::string, std::string>> rows = {
      {Kind::item, "show", "Open Quillo"}, {Kind::item, "dictate", "Start Dictation"},
      {Kind::separator, "", ""},           {Kind::item, "settings", "Settings"},
      {Kind::item, "quit", "Quit Quillo"},
  };
  ASSERT_EQ(tray.menu.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(std::tie(tray.menu[i].kind, tray.menu[i].id, tray.menu[i].label), rows[i]) << i;
    EXPECT_TRUE(tray.menu[i].enabled);
    EXPECT_FALSE(tray.menu[i].accelerator.has_value());
  }
  EXPECT_EQ(tray.icon.width, 44u);
  EXPECT_EQ(tray.icon.height, 44u);
  EXPECT_EQ(tray.icon.rgba, bar_bytes(tray_idle_shape));  // the idle shape, left to right

  shell->click_menu_item("quit");
  shell->tray_event({platform::TrayEventKind::double_click, platform::MouseButton::left});
  EXPECT_EQ(menu_events, 1);
  EXPECT_EQ(tray_events, 1);
}

TEST(Tray, AShellErrorIsReturned) {
  auto shell =
      platform::fake::FakeShell::build({}, {}, {.failures = {{"tray", "no notification area"}}}).value();
  log::Capture logged;
  EXPECT_EQ(build_tray(shell, {}), std::unexpected(std::string("no notification area")));
  EXPECT_EQ(logged.count("System tray built successfully"), 0u);
}

}  // namespace
}  // namespace quillo::tray
