// The selected text of the focused application, for command mode: the focused element's own
// selection, else an ancestor's, else one found below them. No time budget; bounded by the
// ancestor levels and the per-root search limits.
#include <deque>
#include <set>

#include "context/context.hpp"
#include "context/tree.hpp"
#include "log/log.hpp"
#include "text/text.hpp"

namespace quillo::context {

namespace {

constexpr int ancestor_levels = 8;
constexpr std::size_t search_nodes = 128;
constexpr std::size_t search_depth = 4;
constexpr std::size_t search_queue = 128;
constexpr int selection_max_units = 10000;
constexpr std::string_view windows_target = "quillovoice_lib::context::windows";

}  // namespace

// Returns the first range with more than whitespace in it, trimmed; blank ranges are passed over.
// A missing pattern and a failed call give the same empty result, so the caller simply moves on to
// the next element.
std::optional<std::string> selection_text_of(platform::Element& element) {
  auto pattern = element.text_pattern();
  if (!pattern || !*pattern) return std::nullopt;
  auto ranges = (*pattern)->selection();
  if (!ranges) return std::nullopt;
  for (const auto& range : *ranges) {
    if (!range) continue;
    auto text = range->get_text(selection_max_units);
    // A range that cannot be read ends the element: later ranges are not tried.
    if (!text) return std::nullopt;
    const std::string_view trimmed = text::trim(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<std::string> read_selected_text() {
  auto automation = create_automation();
  if (!automation) {
    uia_debug_log("read_selected_text: automation failed: " + automation.error());
    return std::nullopt;
  }
  auto focused_result = (*automation)->focused_element();
  if (!focused_result || !*focused_result) return std::nullopt;
  const platform::ElementPtr focused = *focused_result;
  if (auto text = selection_text_of(*focused)) return text;

  auto walker_result = (*automation)->raw_view_walker();
  if (!walker_result || !*walker_result) return std::nullopt;
  auto& walker = **walker_result;

  // Guards the climb against a parent chain that loops. Elements without a runtime id cannot be
  // checked, and for them the level limit ends the climb.
  std::set<platform::RuntimeId> seen;
  if (auto id = runtime_id_of(*focused)) seen.insert(*id);
  std::vector<platform::ElementPtr> roots{focused};
  platform::ElementPtr current = focused;
  for (int level = 1; level <= ancestor_levels; ++level) {
    const platform::ElementPtr parent = parent_of(walker, *current);
    if (!parent) break;
    if (auto id = runtime_id_of(*parent); id && !seen.insert(*id).second) break;
    if (auto text = selection_text_of(*parent)) {
      log::info(windows_target, "Windows UIA selection fallback succeeded on ancestor element");
      return text;
    }
    // Roots are kept nearest first, so the downward search starts under the focused element and
    // widens from there.
    roots.push_back(parent);
    current = parent;
  }

  for (const auto& root : roots) {
    std::deque<std::pair<platform::ElementPtr, std::size_t>> queue{{root, 0}};
    // The ids and the node count start afresh for each root, so nodes already visited under a
    // nearer root count again under its ancestor.
    std::set<platform::RuntimeId> root_seen;
    std::size_t taken = 0;
    while (!queue.empty()) {
      auto [element, depth] = queue.front();
      queue.pop_front();
      // The queue is in breadth-first order, so once one element is too deep the rest are too. The
      // break ends this root only.
      if (++taken > search_nodes || depth > search_depth) break;
      // Depth 0 is the root, whose own selection was already asked for on the way up.
      if (depth >= 1) {
        if (auto text = selection_text_of(*element)) {
          log::info(windows_target, "Windows UIA selection fallback succeeded on descendant element");
          return text;
        }
      }
      if (auto id = runtime_id_of(*element); id && !root_seen.insert(*id).second) continue;
      // The limit is tested after each append, so the queue stops at 129 entries and the remaining
      // siblings are dropped.
      append_children(walker, element, depth + 1, queue, [&] { return queue.size() > search_queue; });
    }
  }
  return std::nullopt;
}

}  // namespace quillo::context
