// The desktop contract on the simulated desktop and foreground window that tests and machines
// without a display use.
#include "platform/desktop_contract.hpp"

#include "platform/fake/fake_foreground.hpp"
#include "text/text.hpp"

namespace quillo::platform::contract {
namespace {

// The titles here lie in the Basic Multilingual Plane: one unit a character.
std::u16string utf16(std::string_view utf8) {
  std::u16string out;
  for (char32_t c : text::decode(utf8)) out.push_back(static_cast<char16_t>(c));
  return out;
}

class SimulatedDriver {
 public:
  SimulatedDriver() {
    desktop_.set_monitors({Monitor{whole_, ScreenRect{0, 0, 1920, 1040}, 1.0}});
    foreground_.set_own_process_id(static_cast<std::uint32_t>(::getpid()));
  }

  Desktop& desktop() { return desktop_; }
  ForegroundWindow& foreground() { return foreground_; }
  void move_pointer(int x, int y) { foreground_.set_cursor_position(x, y); }
  std::uint32_t open_window(const std::string& title, ScreenRect rect, bool fullscreen) {
    // The frame: a 30-pixel title bar above the window and a 1-pixel border, or nothing.
    const ScreenRect frame =
        fullscreen ? whole_ : ScreenRect{rect.left - 1, rect.top - 30, rect.right + 1, rect.bottom + 1};
    foreground_.set_current(
        ForegroundInfo{utf16(title), u"/usr/bin/other", ++pid_, frame, whole_, !fullscreen});
    return pid_;
  }
  void close_window() { foreground_.set_current(std::nullopt); }
  void set_light_scheme(bool light) { desktop_.set_light_theme(light); }
  bool eventually(const std::function<bool()>& check) { return check(); }

 private:
  const ScreenRect whole_{0, 0, 1920, 1080};
  SimulatedDesktop desktop_;
  fake::FakeForegroundWindow foreground_;
  std::uint32_t pid_ = 1000;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Simulated, DesktopContract, SimulatedDriver);

}  // namespace quillo::platform::contract
