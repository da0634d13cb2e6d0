#pragma once
// The accessibility element tree of the desktop: the focused element, a raw-view walker over
// parents, children and siblings, element properties, and the text and value patterns with
// their text ranges. The backend only answers single calls; every search, budget and filter is
// the caller's. Every call can fail with a text. Texts are UTF-8; lengths and offsets given to
// or taken from text ranges count UTF-16 code units, as the desktop's own interface does.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillo::platform {

template <class T>
using AxResult = std::expected<T, std::string>;

// The identity of an element for the life of its window (a list of integers).
using RuntimeId = std::vector<std::int32_t>;

enum class RangeEndpoint { start, end };

class TextRange {
 public:
  virtual ~TextRange() = default;
  // The range's text, at most `max_units` UTF-16 code units (never half a character).
  virtual AxResult<std::string> get_text(int max_units) = 0;
  virtual AxResult<std::unique_ptr<TextRange>> clone() = 0;
  // Moves this range's `endpoint` to `other`'s `other_endpoint` (the other end follows when
  // the range would become inverted).
  virtual AxResult<void> move_endpoint_by_range(RangeEndpoint endpoint, const TextRange& other,
                                                RangeEndpoint other_endpoint) = 0;
};

struct CaretRange {
  std::unique_ptr<TextRange> range;  // empty range at the caret
  bool is_active = false;            // the caret blinks in this element
};

class TextPattern {
 public:
  virtual ~TextPattern() = default;
  virtual AxResult<std::unique_ptr<TextRange>> document_range() = 0;
  // The selected ranges in order; empty when nothing is selected.
  virtual AxResult<std::vector<std::unique_ptr<TextRange>>> selection() = 0;
  // The caret of the second text interface; an error also when the element does not offer it.
  virtual AxResult<CaretRange> caret_range() = 0;
};

class ValuePattern {
 public:
  virtual ~ValuePattern() = default;
  virtual AxResult<std::string> current_value() = 0;
};

class Element {
 public:
  virtual ~Element() = default;
  virtual AxResult<RuntimeId> runtime_id() = 0;
  virtual AxResult<std::string> name() = 0;
  virtual AxResult<std::string> class_name() = 0;
  virtual AxResult<std::int32_t> control_type() = 0;
  virtual AxResult<std::string> framework_id() = 0;
  virtual AxResult<std::uint32_t> process_id() = 0;
  virtual AxResult<bool> is_offscreen() = 0;
  virtual AxResult<bool> is_password() = 0;
  // Null when the element does not offer the pattern.
  virtual AxResult<std::unique_ptr<TextPattern>> text_pattern() = 0;
  virtual AxResult<std::unique_ptr<ValuePattern>> value_pattern() = 0;
};

using ElementPtr = std::shared_ptr<Element>;

// The raw view of the tree. Null results mean there is no such element.
class TreeWalker {
 public:
  virtual ~TreeWalker() = default;
  virtual AxResult<ElementPtr> parent(Element& element) = 0;
  virtual AxResult<ElementPtr> first_child(Element& element) = 0;
  virtual AxResult<ElementPtr> next_sibling(Element& element) = 0;
};

// One automation object: created per read and released, with everything it gave, at its end.
class Automation {
 public:
  virtual ~Automation() = default;
  // Null when nothing has the keyboard focus.
  virtual AxResult<ElementPtr> focused_element() = 0;
  virtual AxResult<std::unique_ptr<TreeWalker>> raw_view_walker() = 0;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // Creates an automation object. With `initialize_thread` the calling thread is first set up
  // for the desktop's component system; the error names the step that failed.
  virtual AxResult<std::unique_ptr<Automation>> create_automation(bool initialize_thread) = 0;
};

// The accessibility backend the build selected, as it finds the desktop; defined once, by that
// backend.
std::shared_ptr<Accessibility> make_system_accessibility();
// The program's accessibility backend: the system's unless `set_accessibility` installed another;
// tests install a fake.
std::shared_ptr<Accessibility> accessibility();
void set_accessibility(std::shared_ptr<Accessibility> backend);

}  // namespace quillo::platform
