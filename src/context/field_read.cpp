// Reading the focused field through the accessibility tree: its text, selection and caret,
// found on the focused element, an ancestor or a descendant of one, plus the names of the
// elements around it, all within a 100 ms budget.
#include <chrono>
#include <deque>
#include <exception>
#include <set>

#include <fmt/core.h>

#include "context/context.hpp"
#include "context/tree.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "text/text.hpp"

namespace quillo::context {

using platform::Element;
using platform::ElementPtr;
using platform::RuntimeId;

namespace {

// Looks for text on the focused element first, then on its ancestors, then below the focused
// element and those ancestors, and last gathers nearby names. One deadline, set on entry to
// read_text, spans all these stages; it is tested between steps, so a single slow call into the
// tree can still run past it. The stages pass results on through one FieldSnapshot: once
// field_text is set the remaining text searches are skipped, and the caret is read from the same
// element that gave the text. Whatever has been filled in when time runs out is still returned.
constexpr auto read_budget = std::chrono::milliseconds(100);
constexpr int ancestor_levels = 8;
// The node, depth and queue limits apply to each root afresh, so a search below several roots may
// visit 128 nodes under each of them; only the time budget bounds the total.
constexpr std::size_t descendant_nodes = 128;
constexpr std::size_t descendant_depth = 4;
constexpr std::size_t descendant_queue = 128;
constexpr std::size_t nearby_kept = 10;
constexpr std::size_t nearby_nodes = 160;
constexpr std::size_t nearby_depth = 5;
constexpr std::size_t nearby_queue = 160;
// Limits named units are lengths handed to get_text, while value_max_bytes cuts a UTF-8 string, so
// the same number keeps fewer non-ASCII characters when the text comes from a value pattern.
constexpr int field_max_units = 2000;
constexpr std::size_t value_max_bytes = 2000;
constexpr int selection_max_units = 500;
// Larger than field_max_units, so a caret can be located beyond the text that was kept:
// cursor_utf16_offset may be greater than the length of field_text.
constexpr int prefix_max_units = 10000;

constexpr std::string_view windows_target = "quillovoice_lib::context::windows";

// Gives an empty string when the type can't be read, so a log line shows a blank instead of the
// read failing.
std::string control_type_text(Element& element) {
  const auto type = element.control_type();
  return type ? fmt::format("UIA_CONTROLTYPE_ID({})", *type) : std::string();
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

// The character that ends at byte `end` of `text` (end > 0, on a boundary).
std::optional<char32_t> char_ending_at(std::string_view text, std::size_t end) {
  // Scans from the front because UTF-8 characters vary in length. For "aé" and end 3, "a" ends at
  // 1 and "é" starts at 1 with length 2, so "é" is the match; an end inside a character would not
  // name that character.
  std::optional<char32_t> found;
  text::for_each_scalar(text.substr(0, end), [&](char32_t c, std::size_t offset, std::size_t length) {
    if (offset + length == end) found = c;
  });
  return found;
}

// Holds a fixed point in time, not a remaining amount, so it can be passed by const reference
// through all the stages without being updated.
struct Budget {
  runtime::TimePoint deadline;
  bool passed() const { return runtime::now() > deadline; }
};

// Facts of an element as log lines show them, names cut to `cut` bytes.
struct Shown {
  std::string name;
  std::string class_name;
  std::string type;
};
// Asks the element for three properties on every call, which costs time from the budget. The type
// is not cut.
Shown shown(Element& element, std::size_t cut) {
  return {truncate_bytes(text_or_empty(element.name()), cut),
          truncate_bytes(text_or_empty(element.class_name()), cut), control_type_text(element)};
}

// Takes the element's text as the field text, with its caret and (when none is held yet) its
// selection.
void take_field(Element& element, const ElementText& found, FieldSnapshot& snapshot) {
  // The text must be stored before the caret is read, because cursor_offset_from_range gives up
  // when field_text is empty.
  snapshot.field_text = found.text;
  read_cursor_position(element, snapshot);
  // A selection already read from the focused element wins over one from an ancestor or
  // descendant, so the text and the selection in a snapshot can come from different elements.
  if (!snapshot.selected_text && found.selected_text) {
    snapshot.selected_text = found.selected_text;
    snapshot.has_selection = found.has_selection;
  }
}

// Climbs from the focused element looking for text; returns the roots for the descendant
// search (the focused element and every ancestor without text).
std::vector<ElementPtr> search_ancestors(platform::TreeWalker& walker, const ElementPtr& focused,
                                         const Budget& budget, FieldSnapshot& snapshot) {
  std::vector<ElementPtr> roots{focused};
  std::set<RuntimeId> seen;
  // Starting with the focused element's own id lets the climb notice a parent chain that leads
  // back to it. Elements without an id can't be checked this way; for them the limit of 8 levels
  // ends the climb.
  if (auto id = runtime_id_of(*focused)) seen.insert(*id);
  ElementPtr current = focused;
  for (int level = 1; level <= ancestor_levels; ++level) {
    if (budget.passed()) {
      uia_debug_log(fmt::format("TIMEOUT at ancestor level {}", level));
      break;
    }
    const ElementPtr parent = parent_of(walker, *current);
    if (!parent) {
      uia_debug_log(fmt::format("ANCESTOR walk: no parent at level {}", level));
      break;
    }
    if (auto id = runtime_id_of(*parent)) {
      if (!seen.insert(*id).second) {
        uia_debug_log(fmt::format("ANCESTOR walk: cycle detected at level {}", level));
        break;
      }
    }
    const Shown debug = shown(*parent, 60);
    uia_debug_log(fmt::format("ANCESTOR[{}]: name='{}' class='{}' type={} TextPattern={} ValuePattern={}",
                              level, debug.name, debug.class_name, debug.type,
                              bool_text(has_text_pattern(*parent)), bool_text(has_value_pattern(*parent))));
    // Only text ends the climb. An ancestor that offers a selection but no text is passed over,
    // and its selection is dropped.
    const ElementText found = text_from_element(*parent);
    if (found.text) {
      const Shown info = shown(*parent, 50);
      log::info(windows_target,
                "UIA read_text: found on ancestor level={} name='{}' class='{}' type={} ({} chars)", level,
                info.name, info.class_name, info.type, found.text->size());
      uia_debug_log(fmt::format("FOUND on ancestor[{}]: {} chars", level, found.text->size()));
      take_field(*parent, found, snapshot);
      break;
    }
    // Reached only by a parent without text, so the list stays ordered from nearest to farthest
    // and the descendant search tries the closest surroundings first.
    roots.push_back(parent);
    current = parent;
  }
  return roots;
}

// Breadth-first search for text below each root, in order.
void search_descendants(platform::TreeWalker& walker, const std::vector<ElementPtr>& roots,
                        const Budget& budget, FieldSnapshot& snapshot) {
  uia_debug_log(fmt::format("BFS: searching descendants of {} ancestors", roots.size()));
  for (std::size_t index = 0; index < roots.size(); ++index) {
    if (budget.passed()) {
      uia_debug_log("BFS: timeout before search");
      return;
    }
    std::deque<std::pair<ElementPtr, std::size_t>> queue{{roots[index], 0}};
    // Kept per root, so a subtree searched under a near root is walked again under a farther one
    // and counts towards that root's node limit.
    std::set<RuntimeId> seen;
    std::size_t taken = 0;
    while (!queue.empty()) {
      if (budget.passed()) {
        log::debug(windows_target, "UIA text_from_descendants: timeout after {} nodes", taken);
        // Leaves only the inner loop; the check at the top of the outer loop then ends the whole
        // search.
        break;
      }
      auto [element, depth] = queue.front();
      queue.pop_front();
      // Breadth-first order means depths in the queue do not decrease, so the first element at
      // depth 5 shows that nothing shallower is left. This ends the current root only, and the
      // next one is still tried.
      if (++taken > descendant_nodes || depth > descendant_depth) break;
      // Depth 0 is the root itself, whose text was already tried before it was put in the list.
      if (depth >= 1) {
        const ElementText found = text_from_element(*element);
        if (found.text) {
          const Shown info = shown(*element, 50);
          log::info(
              windows_target,
              "UIA tree walk: text found on descendant depth={} name='{}' class='{}' type={} scanned={}",
              depth, info.name, info.class_name, info.type, taken);
          uia_debug_log(fmt::format("FOUND via BFS from ancestor[{}]: {} chars", index, found.text->size()));
          take_field(*element, found, snapshot);
          return;
        }
      }
      // An element met a second time is not expanded again, which keeps a cyclic tree from
      // refilling the queue. Elements without an id are expanded each time, within the node and
      // depth limits.
      if (auto id = runtime_id_of(*element)) {
        if (!seen.insert(*id).second) continue;
      }
      append_children(walker, element, depth + 1, queue, [&] { return queue.size() > descendant_queue; });
    }
  }
}

// The names of the elements around the focused one: the children of its parent and
// grandparent, else (when they give nothing and no field text was found) a deeper search.
std::vector<std::string> collect_nearby(platform::Automation& automation, const ElementPtr& focused,
                                        const Budget& budget, const FieldSnapshot& snapshot) {
  std::vector<std::string> texts;
  // May be unknown; the focused element can then not be told apart from its neighbours and its own
  // name may be collected.
  const auto focused_id = runtime_id_of(*focused);
  auto walker = automation.raw_view_walker();
  if (!walker || !*walker) return texts;
  std::vector<ElementPtr> roots;
  // Without a parent there are no roots, both passes below have nothing to walk, and the result is
  // empty.
  if (ElementPtr parent = parent_of(**walker, *focused)) {
    roots.push_back(parent);
    if (ElementPtr grandparent = parent_of(**walker, *parent)) roots.push_back(grandparent);
  }

  for (const auto& root : roots) {
    if (texts.size() >= nearby_kept || budget.passed()) break;
    ElementPtr child = first_child_of(**walker, *root);
    while (child && texts.size() < nearby_kept && !budget.passed()) {
      const auto id = runtime_id_of(*child);
      if (!(id && focused_id && *id == *focused_id)) {
        // This pass takes names as they are, from 1 to 199 bytes, without trimming or removing
        // duplicates; longer names are skipped, not cut.
        if (auto name = child->name(); name && !name->empty() && name->size() <= 199) texts.push_back(*name);
      }
      child = next_sibling_of(**walker, *child);
    }
  }

  // Fewer than 3 bytes after trimming counts as no text: "ok" still permits the deeper search,
  // "yes" does not.
  const bool field_thin = !snapshot.field_text || text::trim(*snapshot.field_text).size() < 3;
  if (texts.empty() && field_thin) {
    for (const auto& root : roots) {
      std::deque<std::pair<ElementPtr, std::size_t>> queue{{root, 0}};
      std::set<RuntimeId> seen;
      std::set<std::string> names;
      std::size_t taken = 0;
      while (!queue.empty()) {
        if (budget.passed() || texts.size() >= nearby_kept) break;
        auto [element, depth] = queue.front();
        queue.pop_front();
        if (++taken > nearby_nodes || depth > nearby_depth) break;
        if (auto id = runtime_id_of(*element)) {
          // Skipping here also leaves out the children, so nothing inside the focused element is
          // reported as text around it.
          if ((focused_id && *id == *focused_id) || !seen.insert(*id).second) continue;
        }
        if (depth >= 1) {
          if (auto name = element->name()) {
            const std::string_view trimmed = text::trim(*name);
            // The length is tested before the insert, so rejected names don't enter the set. The
            // trimmed view points into name and is copied into both containers, since name is gone
            // after this step.
            if (trimmed.size() >= 3 && trimmed.size() <= 240 && names.insert(std::string(trimmed)).second) {
              texts.emplace_back(trimmed);
              if (texts.size() >= nearby_kept) break;
            }
          }
        }
        if (queue.size() <= nearby_queue) {
          append_children(**walker, element, depth + 1, queue, [&] { return queue.size() > nearby_queue; });
        }
      }
      if (texts.size() >= nearby_kept) break;
    }
  }
  if (texts.size() > nearby_kept) texts.resize(nearby_kept);
  return texts;
}

}  // namespace

// Tries the text pattern first and the value pattern only when that gave no text. Text and
// selection are independent, so a result can hold a selection alone. Empty strings are treated as
// no answer, which lets callers test found.text to decide whether to search on.
ElementText text_from_element(Element& element) {
  ElementText out;
  // Comes before any pattern is asked for, so the content of a password field is not fetched.
  // Callers get the same empty result as for an element without text.
  if (auto password = element.is_password(); password && *password) {
    log::debug(windows_target, "UIA text_from_element: skipping password field");
    return out;
  }
  if (auto pattern = element.text_pattern(); pattern && *pattern) {
    if (auto document = (*pattern)->document_range(); document && *document) {
      if (auto text = (*document)->get_text(field_max_units); text && !text->empty())
        out.text = std::move(*text);
    }
    // Only the first range is used when the element reports several selections.
    if (auto ranges = (*pattern)->selection(); ranges && !ranges->empty() && ranges->front()) {
      if (auto text = ranges->front()->get_text(selection_max_units); text && !text->empty()) {
        out.selected_text = std::move(*text);
        out.has_selection = true;
      }
    }
  }
  if (!out.text) {
    if (auto pattern = element.value_pattern(); pattern && *pattern) {
      if (auto value = (*pattern)->current_value(); value && !value->empty()) {
        out.text = truncate_bytes(*value, value_max_bytes);
      }
    }
  }
  return out;
}

// Prefers the caret range and falls back to the start of the first selection range when the caret
// is missing or can't be turned into an offset. An element whose text came from a value pattern
// alone has no text pattern, so the cursor fields stay as they were.
void read_cursor_position(Element& element, FieldSnapshot& snapshot) {
  auto pattern = element.text_pattern();
  if (!pattern || !*pattern) return;
  auto& text_pattern = **pattern;
  if (auto caret = text_pattern.caret_range(); caret && caret->range) {
    const std::string label = fmt::format("CARET(active={})", bool_text(caret->is_active));
    if (cursor_offset_from_range(text_pattern, *caret->range, label, snapshot)) return;
  } else {
    uia_debug_log("CARET: unavailable");
  }
  auto ranges = text_pattern.selection();
  if (!ranges) {
    uia_debug_log("SELECTION_RANGE: unavailable");
  } else if (ranges->empty() || !ranges->front()) {
    uia_debug_log("SELECTION_RANGE: empty");
  } else {
    cursor_offset_from_range(text_pattern, *ranges->front(), "SELECTION_RANGE", snapshot);
  }
}

// Measures the cursor position by reading the text in front of it, as a range has no numeric
// offset. It returns false, leaving the snapshot untouched, when any step fails, so the caller can
// try another range.
bool cursor_offset_from_range(platform::TextPattern& pattern, platform::TextRange& range,
                              std::string_view label, FieldSnapshot& snapshot) {
  if (!snapshot.field_text) return false;
  auto document = pattern.document_range();
  if (!document || !*document) {
    uia_debug_log(fmt::format("{}: document range unavailable", label));
    return false;
  }
  // Works on a clone because moving an endpoint changes the range it is called on.
  auto prefix_range = (*document)->clone();
  if (!prefix_range || !*prefix_range) {
    uia_debug_log(fmt::format("{}: failed to clone document range", label));
    return false;
  }
  // The clone then spans from the document's start to the cursor.
  if (!(*prefix_range)
           ->move_endpoint_by_range(platform::RangeEndpoint::end, range, platform::RangeEndpoint::start)) {
    uia_debug_log(fmt::format("{}: move_endpoint_by_range failed", label));
    return false;
  }
  auto prefix = (*prefix_range)->get_text(prefix_max_units);
  if (!prefix) {
    uia_debug_log(fmt::format("{}: prefix get_text failed", label));
    return false;
  }
  // Counted in UTF-16 units, not bytes or characters: for a prefix of "a😀" this is 1 + 2 = 3,
  // while the same prefix takes 5 bytes in UTF-8. That is why the offset is converted before
  // field_text is indexed.
  const std::uint64_t offset = utf16_length(*prefix);
  snapshot.cursor_utf16_offset = offset;
  snapshot.cursor_at_field_start = offset == 0;
  const std::string normalized = normalize_line_endings(*snapshot.field_text);
  const ByteOffset at = utf16_to_byte_offset(normalized, offset);
  // Left empty at the start of the field and when the offset has no matching place in the kept
  // text.
  snapshot.char_before_cursor =
      at.found && at.offset != 0 ? char_ending_at(normalized, at.offset) : std::nullopt;
  uia_debug_log(
      fmt::format("{}: utf16_offset={} field_utf16_len={}", label, offset, utf16_length(normalized)));
  return true;
}

FieldSnapshot read_text() {
  const auto started = runtime::now();
  const Budget budget{started + read_budget};
  uia_debug_log("read_text() ENTRY");
  FieldSnapshot snapshot;

  auto automation = create_automation();
  if (!automation) {
    uia_debug_log(fmt::format("UIAutomation init FAILED: {}", automation.error()));
    log::debug(windows_target, "UIAutomation init failed: {}", automation.error());
    return snapshot;
  }
  // A successful call can still carry a null element, so both cases are tested and error() is read
  // only when the call failed.
  auto focused_result = (*automation)->focused_element();
  if (!focused_result || !*focused_result) {
    const std::string error = focused_result ? "no element has the focus" : focused_result.error();
    uia_debug_log(fmt::format("get_focused_element() FAILED: {}", error));
    log::debug(windows_target, "Get focused element failed: {}", error);
    return snapshot;
  }
  const ElementPtr focused = *focused_result;

  const std::string name = text_or_empty(focused->name());
  const std::string class_name = text_or_empty(focused->class_name());
  const std::string type = control_type_text(*focused);
  const std::string framework = text_or_empty(focused->framework_id());
  const auto pid = focused->process_id().value_or(0);
  log::info(windows_target, "UIA focused: name='{}' class='{}' type={} framework='{}' pid={}",
            truncate_bytes(name, 50), truncate_bytes(class_name, 50), type, framework, pid);
  // The snapshot keeps the full names; only the log lines cut them.
  snapshot.element_name = name;
  snapshot.element_class = class_name;
  const bool offscreen = focused->is_offscreen().value_or(false);
  uia_debug_log(fmt::format("FOCUSED: name='{}' class='{}' type={} framework='{}' pid={} offscreen={}",
                            truncate_bytes(name, 80), truncate_bytes(class_name, 80), type, framework, pid,
                            bool_text(offscreen)));
  uia_debug_log(fmt::format("FOCUSED patterns: TextPattern={} ValuePattern={}",
                            bool_text(has_text_pattern(*focused)), bool_text(has_value_pattern(*focused))));

  const ElementText own = text_from_element(*focused);
  if (!own.text) {
    uia_debug_log("FOCUSED: no text extracted");
  } else {
    uia_debug_log(fmt::format("FOUND on focused: {} chars", own.text->size()));
    log::info(windows_target, "UIA read_text: found on focused element ({} chars)", own.text->size());
    snapshot.field_text = own.text;
    read_cursor_position(*focused, snapshot);
  }
  // Stored before the searches start, even when the focused element gave no text, because
  // take_field keeps a selection that is already present.
  if (own.selected_text) {
    snapshot.selected_text = own.selected_text;
    snapshot.has_selection = own.has_selection;
  }

  if (!snapshot.field_text && !budget.passed()) {
    if (auto walker = (*automation)->raw_view_walker(); walker && *walker) {
      const auto roots = search_ancestors(**walker, focused, budget, snapshot);
      if (!snapshot.field_text) search_descendants(**walker, roots, budget, snapshot);
    }
  }

  // Runs after the text search because collect_nearby looks at field_text to decide on its deeper
  // pass. With the time used up, nearby_texts stays empty.
  if (!budget.passed()) snapshot.nearby_texts = collect_nearby(**automation, focused, budget, snapshot);

  const double elapsed_ms = std::chrono::duration<double, std::milli>(runtime::now() - started).count();
  const std::size_t chars = snapshot.field_text ? snapshot.field_text->size() : 0;
  uia_debug_log(fmt::format("RESULT: found={} chars={} nearby={} elapsed={:.1f}ms",
                            bool_text(snapshot.field_text.has_value()), chars, snapshot.nearby_texts.size(),
                            elapsed_ms));
  if (snapshot.field_text) {
    log::info(windows_target, "UIA read_text: success in {:.1f}ms ({} nearby)", elapsed_ms,
              snapshot.nearby_texts.size());
  } else {
    log::info(windows_target, "UIA read_text: no text found in {:.1f}ms ({} nearby)", elapsed_ms,
              snapshot.nearby_texts.size());
  }
  return snapshot;
}

// Turns any exception into an empty snapshot. Fields filled before the throw are lost with
// read_text's local snapshot.
FieldSnapshot read_text_guarded() {
  try {
    return read_text();
  } catch (const std::exception& e) {
    log::warn("quillovoice_lib::context", "Windows UIAutomation read panicked: {}", e.what());
  } catch (...) {
    log::warn("quillovoice_lib::context", "Windows UIAutomation read panicked: {}", "unknown failure");
  }
  return {};
}

}  // namespace quillo::context
