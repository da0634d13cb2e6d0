/*
 * Checks the fixed permission record, the tray that build_tray registers with a fake shell, and
 * the pixels of the tray icon. The tray tests hand build_tray an icon renderer and two handlers,
 * read the resulting configuration back from the shell, and fire events through the shell to see
 * that they reach the handlers. The icon tests read the alpha byte of single pixels in a 44 by 44
 * RGBA buffer.
 */
#include "app/tray.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "log/log.hpp"
#include "platform/fake/fake_shell.hpp"

namespace quillo::app {
namespace {

TEST(PermissionStatus, IsTheFixedRecordByteForByte) {
  EXPECT_EQ(json::dump_compact(serialize_permission_status(build_permission_status())),
            R"({"mic":"granted","accessibility":"not_needed","platform":"windows"})");
}

TEST(Tray, IsBuiltWithItsIdTooltipMenuImageAndHandlers) {
  auto shell = platform::fake::FakeShell::build({}, {}).value();
  // Goes up only for the id "quit", so the final count also shows that the right id was passed on.
  int menu_events = 0;
  int tray_events = 0;
  const TrayServices services{
      app::render_tray_icon, [&](const platform::AppHandle&, const platform::TrayEvent&) { ++tray_events; },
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
    // Kind, id and label are compared as one tuple, and the row number is printed on a mismatch.
    EXPECT_EQ(std::tie(tray.menu[i].kind, tray.menu[i].id, tray.menu[i].label), rows[i]) << i;
    EXPECT_TRUE(tray.menu[i].enabled);
    EXPECT_FALSE(tray.menu[i].accelerator.has_value());
  }
  EXPECT_EQ(tray.icon.width, 44u);
  EXPECT_EQ(tray.icon.height, 44u);
  EXPECT_EQ(tray.icon.rgba, app::render_tray_icon(idle_waveform));

  shell->click_menu_item("quit");
  shell->tray_event({platform::TrayEventKind::double_click, platform::MouseButton::left});
  EXPECT_EQ(menu_events, 1);
  EXPECT_EQ(tray_events, 1);
}

TEST(Tray, AShellErrorIsReturned) {
  auto shell =
      platform::fake::FakeShell::build({}, {}, {.failures = {{"tray", "no notification area"}}}).value();
  log::Capture logged;
  // The shell's own text comes back unchanged, with nothing put in front of it.
  EXPECT_EQ(build_tray(shell, {}), std::unexpected(std::string("no notification area")));
  EXPECT_EQ(logged.count("System tray built successfully"), 0u);
}

// The stand-in's picture: nine 4-pixel bars with 1-pixel gaps, each centred and as tall as its
// height of 44 pixels (at least 2), white on transparent.
TEST(TrayIconStandIn, DrawsTheBarsDeterministically) {
  const std::vector<std::uint8_t> rgba = app::render_tray_icon(idle_waveform);
  ASSERT_EQ(rgba.size(), 44u * 44u * 4u);
  EXPECT_EQ(rgba, app::render_tray_icon(idle_waveform));
  // Rows follow each other with 4 bytes per pixel, and the fourth byte is alpha: pixel (0, 18) has
  // it at 18 * 44 * 4 + 3 = 3171.
  const auto opaque = [&](int x, int y) { return rgba[(y * 44 + x) * 4 + 3] == 255; };
  const auto column_height = [&](int x) {
    int n = 0;
    for (int y = 0; y < 44; ++y) n += opaque(x, y);
    return n;
  };
  // A bar and its gap take 5 columns, so the fifth bar starts at column 20 and the ninth covers 40
  // to 43.
  EXPECT_EQ(column_height(20), 44);  // the middle bar, height 1.0
  EXPECT_EQ(column_height(0), 7);    // 0.163 of 44, rounded
  EXPECT_EQ(column_height(43), 7);   // 0.165
  EXPECT_EQ(column_height(4), 0);    // a gap
  // A 7-pixel bar leaves 37 rows free: 18 above and 19 below, so it covers rows 18 to 24.
  EXPECT_TRUE(opaque(0, 18) && opaque(0, 24) && !opaque(0, 17) && !opaque(0, 25));
  std::array<double, 9> silent{};
  const auto quiet = app::render_tray_icon(silent);
  // Two pixels centred in 44 are rows 21 and 22, so row 20 must stay transparent.
  EXPECT_EQ(quiet[(21 * 44 + 0) * 4 + 3], 255);  // a silent bar still shows as a 2-pixel dot
  EXPECT_EQ(quiet[(20 * 44 + 0) * 4 + 3], 0);
}

}  // namespace
}  // namespace quillo::app
