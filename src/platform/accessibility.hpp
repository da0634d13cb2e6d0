#pragma once
// The accessibility tree of the focused application: the focused element, its text with caret and
// selection, and a walk over the elements around it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillo::platform {

struct AccessibleElement {
  std::string name;
  std::string control_type;  // "Edit", "Document", "Text", ...
  std::string class_name;
  std::string automation_id;
  std::uint32_t process_id = 0;
  bool is_editable = false;
  bool is_password = false;
};

// The text of an editable element with the caret and selection as byte offsets into `text`.
struct ElementText {
  std::string text;
  std::optional<std::size_t> caret;
  std::optional<std::pair<std::size_t, std::size_t>> selection;  // [begin, end)
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // The element that has the keyboard focus; none when nothing has it.
  virtual std::expected<std::optional<AccessibleElement>, std::string> focused_element() = 0;
  // The focused element's text, caret and selection; none when it offers no text.
  virtual std::expected<std::optional<ElementText>, std::string> focused_text() = 0;
  // The selected text of the focused element; none when nothing is selected.
  virtual std::expected<std::optional<std::string>, std::string> selected_text() = 0;
  // Visits the focused window's elements depth first, down to `max_depth`; `visit` answers
  // whether to go on.
  virtual std::expected<void, std::string> walk(
      std::size_t max_depth,
      const std::function<bool(const AccessibleElement&, std::size_t depth)>& visit) = 0;
};

}  // namespace quillo::platform
