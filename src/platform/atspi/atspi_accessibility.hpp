#pragma once
// The accessibility backend over AT-SPI 2: the element trees that applications publish on the
// desktop's accessibility bus, read through a D-Bus connection of the backend's own.
//
// - The focused element is the element with the focused state in the active window of the
//   application that owns the foreground window (any application's active window when the
//   foreground window is unknown); this program's own windows are never read.
// - The walker's tree is one application's: the application's root has no parent.
// - Runtime ids are the object's bus name and path; control types are the desktop numbering of
//   the roles; the framework id is the toolkit's name; an element is off screen when it is not
//   showing; the password role makes a password element, which offers no text and no value.
// - Text offsets of AT-SPI count characters; the interface's limits count UTF-16 units, so a
//   range's text is cut to whole characters within the units asked for.
// - Every call is bounded by the call time-out. The first call to an application that times out
//   marks it as not answering for the rest of the automation object's life: later calls to it
//   fail at once, so a hung application costs one time-out per read.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/accessibility.hpp"

namespace quillo::platform::atspi {

struct AtspiOptions {
  // The longest wait for one answer of an application or of the bus.
  std::chrono::milliseconds call_timeout{50};
  // The longest wait for the session bus to name the accessibility bus and for that bus to answer.
  std::chrono::milliseconds connect_timeout{1500};
};

// Connects to the desktop's accessibility bus (AT_SPI_BUS_ADDRESS, else the address the session
// bus's accessibility service gives) and checks that its registry answers. The error says why no
// bus is there.
AxResult<std::shared_ptr<Accessibility>> connect_accessibility(const AtspiOptions& options = {});

// The control type number of an AT-SPI role (the desktop's "custom" for roles without one).
std::int32_t control_type_of_role(std::uint32_t role);

}  // namespace quillo::platform::atspi
