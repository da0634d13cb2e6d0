#pragma once
// The system clipboard, as Unicode text. Every write bumps a sequence number, so code can tell
// whether someone else copied something since the program's own write.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::platform {

struct ClipboardError {
  // held: another program has the clipboard open (worth another try); failed: anything else.
  enum class Kind { held, failed };
  Kind kind = Kind::failed;
  std::string message;

  // The texts every backend reports, so callers see the same words on every desktop.
  static ClipboardError held_by_other() {
    return {Kind::held, "The native clipboard is not accessible due to being held by another party."};
  }
  static ClipboardError unknown(std::string_view detail) {
    return {Kind::failed, "Unknown error while interacting with the clipboard: " + std::string(detail)};
  }
};

// Each call opens the clipboard once; callers that must get through retry on Kind::held.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's Unicode text; none when it holds no text (empty, an image, files).
  virtual std::expected<std::optional<std::string>, ClipboardError> get_text() = 0;
  // Empties the clipboard and stores `text` as Unicode text, with no other format.
  virtual std::expected<void, ClipboardError> set_text(std::string_view text) = 0;
  virtual std::expected<void, ClipboardError> clear() = 0;
  // Changes on every write to the clipboard, by this program or another.
  virtual std::uint64_t sequence_number() = 0;
};

// The clipboard of the backend the build selected; defined once, by that backend.
std::shared_ptr<Clipboard> make_system_clipboard();
// The desktop's selection of the text last selected, where it has one apart from the clipboard
// (X11's PRIMARY); null elsewhere. Defined by the backend too.
std::shared_ptr<Clipboard> make_system_primary_selection();
// The clipboard of this machine (the system's unless another was installed).
std::shared_ptr<Clipboard> clipboard();
void set_clipboard(std::shared_ptr<Clipboard> clipboard);

}  // namespace quillo::platform
