#pragma once
// Small steps over the accessibility tree shared by the reads of this folder (not included
// outside src/context/): a failing call counts as a missing value.
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "platform/accessibility.hpp"

namespace quillo::context {

inline std::string text_or_empty(const platform::AxResult<std::string>& result) {
  return result ? *result : std::string();
}

inline std::optional<platform::RuntimeId> runtime_id_of(platform::Element& element) {
  auto id = element.runtime_id();
  if (!id) return std::nullopt;
  return std::move(*id);
}

inline platform::ElementPtr parent_of(platform::TreeWalker& walker, platform::Element& element) {
  auto parent = walker.parent(element);
  return parent ? *parent : nullptr;
}
inline platform::ElementPtr first_child_of(platform::TreeWalker& walker, platform::Element& element) {
  auto child = walker.first_child(element);
  return child ? *child : nullptr;
}
inline platform::ElementPtr next_sibling_of(platform::TreeWalker& walker, platform::Element& element) {
  auto sibling = walker.next_sibling(element);
  return sibling ? *sibling : nullptr;
}

inline bool has_text_pattern(platform::Element& element) {
  auto pattern = element.text_pattern();
  return pattern && *pattern;
}
inline bool has_value_pattern(platform::Element& element) {
  auto pattern = element.value_pattern();
  return pattern && *pattern;
}

// Appends the element's first child and then its following siblings at `depth`, until there
// is no further sibling (or a call fails) or `full()` holds after an append.
template <class Full>
void append_children(platform::TreeWalker& walker, const platform::ElementPtr& element, std::size_t depth,
                     std::deque<std::pair<platform::ElementPtr, std::size_t>>& queue, Full&& full) {
  platform::ElementPtr child = first_child_of(walker, *element);
  while (child) {
    queue.emplace_back(child, depth);
    if (full()) return;
    child = next_sibling_of(walker, *child);
  }
}

}  // namespace quillo::context
