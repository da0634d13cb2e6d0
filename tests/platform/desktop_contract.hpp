#pragma once
// The contract of the desktop (monitors, colour scheme) and of the foreground-window query
// (pointer, the window in front): one typed suite, instantiated for each backend with a driver that
// plays the user's and the other programs' side on it.
//   struct Driver {
//     platform::Desktop& desktop();
//     platform::ForegroundWindow& foreground();
//     void move_pointer(int x, int y);
//     // A window of another program in front, with a title bar, or full screen; its process id.
//     std::uint32_t open_window(const std::string& title, platform::ScreenRect rect, bool fullscreen);
//     void close_window();
//     void set_light_scheme(bool light);
//     // Whether `check` holds within a few seconds, the backend's events handled meanwhile.
//     bool eventually(const std::function<bool()>& check);
//   };
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/desktop.hpp"
#include "platform/foreground.hpp"

namespace quillo::platform::contract {

template <class Driver>
class DesktopContract : public ::testing::Test {
 protected:
  std::unique_ptr<Driver> driver_ = std::make_unique<Driver>();

  std::optional<ForegroundInfo> in_front() {
    auto current = driver_->foreground().current();
    if (!current) return std::nullopt;
    return *current;
  }
  bool titled(const std::u16string& title) {
    auto info = in_front();
    return info && info->title == title;
  }
};

TYPED_TEST_SUITE_P(DesktopContract);

TYPED_TEST_P(DesktopContract, MonitorsHoldTheOriginWithTheirWorkAreasInside) {
  const auto monitors = this->driver_->desktop().monitors();
  ASSERT_TRUE(monitors.has_value()) << monitors.error();
  ASSERT_FALSE(monitors->empty());
  ASSERT_TRUE(monitor_at(*monitors, 0, 0).has_value());
  for (const Monitor& m : *monitors) {
    EXPECT_LT(m.rect.left, m.rect.right);
    EXPECT_LT(m.rect.top, m.rect.bottom);
    EXPECT_GE(m.scale, 1.0);
    if (!m.work_area) continue;
    EXPECT_GE(m.work_area->left, m.rect.left);
    EXPECT_GE(m.work_area->top, m.rect.top);
    EXPECT_LE(m.work_area->right, m.rect.right);
    EXPECT_LE(m.work_area->bottom, m.rect.bottom);
    EXPECT_LT(m.work_area->top, m.work_area->bottom);
  }
}

TYPED_TEST_P(DesktopContract, PointerPositionFollowsThePointer) {
  for (const auto& [x, y] : {std::pair{10, 20}, std::pair{640, 451}}) {
    this->driver_->move_pointer(x, y);
    EXPECT_TRUE(this->driver_->eventually([&] {
      auto at = this->driver_->foreground().cursor_position();
      return at && *at == std::pair<std::int32_t, std::int32_t>{x, y};
    })) << x
        << "," << y;
  }
  EXPECT_EQ(this->driver_->foreground().own_process_id(), static_cast<std::uint32_t>(::getpid()));
}

TYPED_TEST_P(DesktopContract, WindowInFrontWithItsTitleProcessFrameAndMonitor) {
  const ScreenRect client{100, 120, 500, 420};
  const std::uint32_t pid = this->driver_->open_window("Contract window \u00e9", client, false);
  ASSERT_TRUE(this->driver_->eventually([&] { return this->titled(u"Contract window \u00e9"); }));
  const ForegroundInfo info = *this->in_front();
  EXPECT_EQ(info.process_id, pid);
  EXPECT_NE(info.process_id, this->driver_->foreground().own_process_id());
  EXPECT_TRUE(info.process_path.has_value());
  EXPECT_TRUE(info.has_caption);
  ASSERT_TRUE(info.rect.has_value());
  // The frame holds the window's own area.
  EXPECT_GE(info.rect->right - info.rect->left, client.right - client.left);
  EXPECT_GT(info.rect->bottom - info.rect->top, client.bottom - client.top);
  const auto monitors = this->driver_->desktop().monitors().value();
  const auto monitor = monitor_at(monitors, info.rect->left + 1, info.rect->top + 1);
  ASSERT_TRUE(monitor.has_value());
  EXPECT_EQ(info.monitor, monitor->rect);
  this->driver_->close_window();
}

TYPED_TEST_P(DesktopContract, FullScreenWindowHasNoTitleBarAndCoversItsMonitor) {
  const auto monitors = this->driver_->desktop().monitors().value();
  const ScreenRect whole = monitor_at(monitors, 0, 0)->rect;
  this->driver_->open_window("Contract full screen", {200, 200, 600, 500}, true);
  ASSERT_TRUE(this->driver_->eventually([&] {
    auto info = this->in_front();
    return info && info->title == u"Contract full screen" && !info->has_caption && info->rect &&
           info->rect->left <= whole.left && info->rect->top <= whole.top &&
           info->rect->right >= whole.right && info->rect->bottom >= whole.bottom;
  }));
  EXPECT_EQ(this->in_front()->monitor, whole);
  this->driver_->close_window();
}

TYPED_TEST_P(DesktopContract, ColourSchemeFollowsTheDesktop) {
  for (const bool light : {true, false, true}) {
    this->driver_->set_light_scheme(light);
    EXPECT_TRUE(this->driver_->eventually([&] { return this->driver_->desktop().light_theme() == light; }))
        << light;
  }
}

REGISTER_TYPED_TEST_SUITE_P(DesktopContract, MonitorsHoldTheOriginWithTheirWorkAreasInside,
                            PointerPositionFollowsThePointer, WindowInFrontWithItsTitleProcessFrameAndMonitor,
                            FullScreenWindowHasNoTitleBarAndCoversItsMonitor, ColourSchemeFollowsTheDesktop);

}  // namespace quillo::platform::contract
