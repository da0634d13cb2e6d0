#include "tray/tray_anim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "ipc/ipc_fixture.hpp"
#include "log/log.hpp"
#include "platform/desktop.hpp"
#include "platform/fake/fake_foreground.hpp"
#include "platform/shell.hpp"
#include "vezov/pulse_watchers.hpp"

namespace quillo::tray {
namespace {

using namespace std::chrono_literals;
using platform::RegistryError;
using platform::RegistryType;
using platform::RegistryValue;

RegistryValue dword(std::uint32_t n) {
  return RegistryValue{RegistryType::dword,
                       {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                        static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)}};
}

// A fake shell with the tray built, a theme source the test sets (counting its reads) and a theme
// clock the test moves.
class TrayAnimTest : public ipc::IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    platform::set_foreground_window(std::make_shared<platform::fake::FakeForegroundWindow>());
    reset_theme_cache();
    set_theme_clock([this] { return clock_; });
    set_theme_source([this]() -> std::expected<RegistryValue, RegistryError> {
      ++reads_;
      return theme_;
    });
    build_shell();
    platform::TrayConfig tray;
    tray.id = "quillo-tray";
    ASSERT_TRUE(shell_->build_tray(std::move(tray)));
  }
  void TearDown() override {
    set_theme_clock(nullptr);
    set_theme_source(nullptr);
    reset_theme_cache();
    platform::set_foreground_window(nullptr);
    IpcTest::TearDown();
  }

  std::vector<std::uint8_t> tray_picture() const { return shell_->tray()->icon.rgba; }

  std::chrono::steady_clock::time_point clock_{std::chrono::hours(1)};
  std::expected<RegistryValue, RegistryError> theme_ = dword(0);
  int reads_ = 0;
};

TEST_F(TrayAnimTest, LevelStepsMoveTheBarsAndOnlyChangedBytesAreDrawn) {
  TrayWaveform fresh;
  push_tray_level(fresh, shell_, 0.0);
  EXPECT_FLOAT_EQ(fresh.bars[4], 0.755f);  // 1.0 + (0.3 - 1.0) * 0.35
  EXPECT_DOUBLE_EQ(fresh.smoothed, 0.0);
  EXPECT_EQ(shell_->run_main_thread_work(), 1u);
  EXPECT_EQ(tray_picture(), render_tray_bars(fresh.bars, false));

  // Fast attack, slow release.
  TrayWaveform w;
  push_tray_level(w, shell_, 0.4);
  EXPECT_DOUBLE_EQ(w.smoothed, 0.2);
  push_tray_level(w, shell_, 0.0);
  EXPECT_DOUBLE_EQ(w.smoothed, 0.2 * 0.85);

  // A steady loud level drives every bar towards weight + 0.3 x idle, capped at 1.
  TrayWaveform loud;
  for (int i = 0; i < 80; ++i) push_tray_level(loud, shell_, 0.5);
  EXPECT_NEAR(loud.bars[0], 0.4489f, 1e-5);
  EXPECT_FLOAT_EQ(loud.bars[4], 1.0f);
  EXPECT_NEAR(loud.bars[8], 0.4 + 0.3 * 0.165, 1e-5);
  shell_->run_main_thread_work();
  // Converged: the quantised bytes no longer change, so nothing more is drawn.
  push_tray_level(loud, shell_, 0.5);
  push_tray_level(loud, shell_, 0.5);
  EXPECT_EQ(shell_->run_main_thread_work(), 0u);

  // At silence the bars settle at 0.3 x idle, never below 0.08.
  TrayWaveform quiet;
  for (int i = 0; i < 80; ++i) push_tray_level(quiet, shell_, 0.0);
  EXPECT_NEAR(quiet.bars[0], 0.08, 1e-5);
  EXPECT_NEAR(quiet.bars[4], 0.3, 1e-5);

  // A broken reading counts as silence and leaves the state usable.
  TrayWaveform broken;
  push_tray_level(broken, shell_, std::nan(""));
  EXPECT_DOUBLE_EQ(broken.smoothed, 0.0);
  EXPECT_FLOAT_EQ(broken.bars[4], 0.755f);
}

// The column ranges of the nine bars and the rows each bar covers, from the drawing's rule.
struct Drawn {
  int first_row;
  int height;
};

std::vector<std::uint8_t> picture(const std::array<Drawn, 9>& bars, std::uint8_t c) {
  const int columns[9] = {0, 5, 10, 15, 21, 26, 31, 36, 41};
  std::vector<std::uint8_t> rgba(7744, 0);
  for (int i = 0; i < 9; ++i) {
    for (int y = bars[i].first_row; y < bars[i].first_row + bars[i].height; ++y) {
      for (int x = columns[i]; x < columns[i] + 3; ++x) {
        std::uint8_t* p = &rgba[(y * 44 + x) * 4];
        p[0] = p[1] = p[2] = c;
        p[3] = 255;
      }
    }
  }
  return rgba;
}

TEST_F(TrayAnimTest, TheIdleIconAndTheBarLimitsByteForByte) {
  const std::array<Drawn, 9> idle = {
      {{18, 7}, {15, 13}, {7, 29}, {9, 25}, {0, 44}, {9, 25}, {7, 29}, {15, 13}, {18, 7}}};
  EXPECT_EQ(render_tray_bars(tray_idle_shape, false), picture(idle, 255));
  EXPECT_EQ(render_tray_bars(tray_idle_shape, true), picture(idle, 30));

  std::array<Drawn, 9> rows{};
  // 0.05 (2 pixels) and 0 are drawn 3 pixels tall, rows 20-22; 1.0 fills rows 0-43; out-of-range
  // heights are clamped.
  const TrayBars heights = {0.05f, 0.0f, 1.0f, -1.0f, 2.0f, 0.08f, 0.5f, 0.09f, std::nanf("")};
  rows = {{{20, 3}, {20, 3}, {0, 44}, {20, 3}, {0, 44}, {20, 4}, {11, 22}, {20, 4}, {20, 3}}};
  EXPECT_EQ(render_tray_bars(heights, false), picture(rows, 255));
}

TEST_F(TrayAnimTest, SettlingEasesBackInTwelveStepsOnTheVirtualClockAndEndsWithTheIdlePicture) {
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 1, .virtual_time = true}};
  TrayWaveform quiet;
  for (int i = 0; i < 80; ++i) push_tray_level(quiet, shell_, 0.0);
  shell_->run_main_thread_work();
  const auto last_drawn = quiet.last_drawn;

  const auto start = rt.now();
  rt.block_on(settle_tray_waveform(quiet, shell_));
  // 0.7^12 of bar 5's distance of 0.7 is still above 0.005: all 12 steps, each followed by a wait.
  EXPECT_EQ(rt.now() - start, 12 * 33ms);
  EXPECT_EQ(shell_->run_main_thread_work(), 13u);  // 12 redraws, then the idle refresh
  EXPECT_EQ(tray_picture(), render_tray_bars(tray_idle_shape, false));
  EXPECT_EQ(quiet.last_drawn, last_drawn);
  EXPECT_NEAR(quiet.bars[4], 1.0 - 0.7 * std::pow(0.7, 12), 1e-4);

  // A waveform a hair from idle is done after one step, without a wait.
  TrayWaveform near;
  near.bars[4] = 0.993f;  // 0.3 of 0.007 brings it within 0.005
  const auto again = rt.now();
  rt.block_on(settle_tray_waveform(near, shell_));
  EXPECT_EQ(rt.now(), again);
  EXPECT_EQ(shell_->run_main_thread_work(), 2u);
}

TEST_F(TrayAnimTest, OnlyADwordOfOneIsTheLightTheme) {
  const std::pair<std::expected<RegistryValue, RegistryError>, bool> rows[] = {
      {dword(1), true},
      {dword(0), false},
      {dword(2), false},
      {dword(0x101), false},
      {RegistryValue::text("1"), false},
      {RegistryValue::binary({1, 0, 0, 0}), false},
      {RegistryValue{RegistryType::dword, {1, 0}}, false},
      {std::unexpected(RegistryError{RegistryError::Kind::not_found, "no such value"}), false},
      {std::unexpected(RegistryError{RegistryError::Kind::other, "access denied"}), false},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(light_theme_from_value(rows[i].first), rows[i].second) << i;

  theme_ = RegistryValue::text("1");
  EXPECT_FALSE(read_taskbar_light_theme());
  // By default the theme is the desktop's colour scheme.
  set_theme_source(nullptr);
  auto desktop = std::make_shared<platform::SimulatedDesktop>();
  platform::set_desktop(desktop);
  desktop->set_light_theme(true);
  EXPECT_TRUE(read_taskbar_light_theme());
  desktop->set_light_theme(false);
  EXPECT_FALSE(read_taskbar_light_theme());
  platform::set_desktop(nullptr);
}

TEST_F(TrayAnimTest, ADrawingReadsTheThemeAtMostEveryFiveSecondsAndLogsAChangeOnce) {
  log::Capture logged;
  const auto dark = render_tray_bars(tray_idle_shape, false);
  const auto light = render_tray_bars(tray_idle_shape, true);
  EXPECT_EQ(render_tray_icon(tray_idle_shape), dark);  // the first read
  EXPECT_EQ(reads_, 1);
  theme_ = dword(1);
  clock_ += 5000ms;  // at most 5 s old: the cached flag
  EXPECT_EQ(render_tray_icon(tray_idle_shape), dark);
  EXPECT_EQ(reads_, 1);
  clock_ += 1ms;
  EXPECT_EQ(render_tray_icon(tray_idle_shape), light);
  EXPECT_EQ(reads_, 2);
  clock_ += 6s;
  EXPECT_EQ(render_tray_icon(tray_idle_shape), light);
  EXPECT_EQ(reads_, 3);
  EXPECT_EQ(logged.count("Windows taskbar theme changed to light"), 1u);
  EXPECT_EQ(logged.count_containing("taskbar theme changed"), 1u);
  for (const auto& r : logged.records()) EXPECT_EQ(r.target, "quillovoice_lib::tray_anim");
}

// The theme thread sees a change while the drawing's cache still holds the old theme: its refresh
// draws in the new one at once, and an idle icon does not keep the old colour. The drawing's own
// change line comes once, from its next read of the setting.
TEST_F(TrayAnimTest, TheThemeThreadsRefreshUsesTheThemeItSaw) {
  auto desktop = std::make_shared<platform::SimulatedDesktop>();
  platform::set_desktop(desktop);
  set_theme_source(nullptr);
  EXPECT_EQ(render_tray_icon(tray_idle_shape), render_tray_bars(tray_idle_shape, false));  // cached dark

  vezov::ThemeMemory memory;
  vezov::pulse_theme_pass(shell_, memory);  // the first pass only remembers
  desktop->set_light_theme(true);
  log::Capture logged;
  vezov::pulse_theme_pass(shell_, memory);
  EXPECT_EQ(shell_->run_main_thread_work(), 1u);
  EXPECT_EQ(tray_picture(), render_tray_bars(tray_idle_shape, true));
  EXPECT_EQ(logged.count("Taskbar theme changed to light, refreshing tray icon"), 1u);
  EXPECT_EQ(logged.count_containing("Windows taskbar theme"), 0u) << "the refresh drew from the cache";
  for (int drawing = 0; drawing < 3; ++drawing) {
    clock_ += 6s;  // each drawing reads the setting again
    EXPECT_EQ(render_tray_icon(tray_idle_shape), render_tray_bars(tray_idle_shape, true));
  }
  EXPECT_EQ(logged.count("Windows taskbar theme changed to light"), 1u);
  EXPECT_EQ(logged.count_containing("Windows taskbar theme"), 1u);
  platform::set_desktop(nullptr);
}

}  // namespace
}  // namespace quillo::tray
