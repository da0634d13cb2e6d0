#pragma once
// The Vezov window's share of the shared state, with one owner: whether the window is shown,
// hovered or hidden behind a fullscreen application, the application seen under the pointer just
// before a click on the window (`pre_click_target`) and the time of the last click
// (`pulse_click_time`). The window's code (vezov/) changes it, the dictation start takes the
// target and the sign-out clears it; others read copies.
#include <atomic>
#include <optional>
#include <utility>

#include "app/guarded.hpp"
#include "dictation/types.hpp"
#include "runtime/runtime.hpp"

namespace quillo::vezov {

class PulseState {
 public:
  PulseState() = default;
  PulseState(const PulseState&) = delete;
  PulseState& operator=(const PulseState&) = delete;

  // `pulse_visible`, `pulse_hovered`, `pulse_hidden_fullscreen`.
  bool visible() const { return visible_.load(); }
  bool hovered() const { return hovered_.load(); }
  bool hidden_fullscreen() const { return hidden_fullscreen_.load(); }

  // The window was created or shown.
  void mark_shown() { visible_.store(true); }
  // The window was hidden: every flag down and the pre-click target gone.
  void mark_hidden() {
    visible_.store(false);
    hovered_.store(false);
    hidden_fullscreen_.store(false);
    clear_pre_click_target();
  }
  // Sets the hover flag and answers what it was.
  bool swap_hovered(bool hovered) { return hovered_.exchange(hovered); }
  void set_hidden_fullscreen(bool hidden) { hidden_fullscreen_.store(hidden); }

  // Stores what `find` answers (an optional DictationTarget) as the pre-click target. The lock is
  // held across `find`, so a taker sees the old target or the new one, never none in between.
  template <class Find>
  void refresh_pre_click_target(Find&& find) {
    pre_click_target_.with(
        [&](std::optional<dictation::DictationTarget>& target) { target = std::forward<Find>(find)(); });
  }
  std::optional<dictation::DictationTarget> pre_click_target() const { return pre_click_target_.get(); }
  // Takes the target out, leaving none.
  std::optional<dictation::DictationTarget> take_pre_click_target() { return pre_click_target_.take(); }
  void clear_pre_click_target() { pre_click_target_.set(std::nullopt); }

  void record_click(runtime::TimePoint at) { click_time_.set(at); }
  std::optional<runtime::TimePoint> click_time() const { return click_time_.get(); }

 private:
  std::atomic<bool> visible_{false};
  std::atomic<bool> hovered_{false};
  std::atomic<bool> hidden_fullscreen_{false};
  app::Guarded<std::optional<dictation::DictationTarget>> pre_click_target_;
  app::Guarded<std::optional<runtime::TimePoint>> click_time_;
};

}  // namespace quillo::vezov
