// The fallback walk for browsers, chat applications and code editors: when the focused element
// carries no caret and no useful text, the texts around it (the conversation, the page, the
// open file) are collected from its subtree and its ancestors' within a short time budget.
#include <chrono>
#include <deque>
#include <set>
#include <unordered_set>

#include <fmt/core.h>

#include "context/context.hpp"
#include "context/tree.hpp"
#include "runtime/runtime.hpp"

namespace quillo::context {

namespace {

using namespace std::chrono_literals;

struct NearbyFallbackLimits {
  std::size_t max_depth;
  std::size_t max_nodes;
  std::size_t max_candidates;
  runtime::Duration budget;
};

constexpr int max_ancestors = 8;
constexpr std::size_t max_queue = 320;
constexpr std::size_t name_bytes = 240;
constexpr std::size_t text_bytes = 320;
constexpr std::size_t selection_bytes = 240;

NearbyFallbackLimits limits_for(std::string_view process) {
  if (process == "code" || process == "cursor") return {10, 720, 20, 420ms};
  for (std::string_view name :
       {"opera", "brave", "teams", "chrome", "msedge", "firefox", "discord", "whatsapp.root"}) {
    if (process == name) return {7, 320, 12, 260ms};
  }
  return {7, 320, 10, 160ms};
}

}  // namespace

std::vector<std::string> collect_nearby_fallback(std::string_view process_name) {
  const NearbyFallbackLimits limits = limits_for(process_name);
  const runtime::TimePoint deadline = runtime::now() + limits.budget;
  const auto passed = [&] { return runtime::now() > deadline; };
  const std::string label = fmt::format("RICH_FALLBACK({})", process_name);

  auto automation = create_automation();
  if (!automation) {
    uia_debug_log(fmt::format("{}: automation failed: {}", label, automation.error()));
    return {};
  }
  auto focused_result = (*automation)->focused_element();
  if (!focused_result || !*focused_result) {
    uia_debug_log(fmt::format("{}: focused element failed: {}", label,
                              focused_result ? "no element has the focus" : focused_result.error()));
    return {};
  }
  const platform::ElementPtr focused = *focused_result;
  auto walker_result = (*automation)->raw_view_walker();
  if (!walker_result || !*walker_result) {
    uia_debug_log(
        fmt::format("{}: walker failed: {}", label, walker_result ? "no walker" : walker_result.error()));
    return {};
  }
  platform::TreeWalker& walker = **walker_result;
  const auto focused_id = runtime_id_of(*focused);

  // The focused element and up to 8 ancestors, nearest first.
  std::vector<platform::ElementPtr> roots{focused};
  std::set<platform::RuntimeId> climbed;
  if (focused_id) climbed.insert(*focused_id);
  platform::ElementPtr current = focused;
  for (int step = 0; step < max_ancestors; ++step) {
    if (passed()) break;
    platform::ElementPtr parent = parent_of(walker, *current);
    if (!parent) break;
    if (auto id = runtime_id_of(*parent)) {
      if (!climbed.insert(*id).second) break;
    }
    roots.push_back(parent);
    current = parent;
  }

  std::vector<std::string> candidates;
  const auto full = [&] { return candidates.size() >= limits.max_candidates; };
  for (const auto& root : roots) {
    if (passed() || full()) break;
    std::deque<std::pair<platform::ElementPtr, std::size_t>> queue{{root, 0}};
    std::set<platform::RuntimeId> visited;
    std::unordered_set<std::string> accepted;
    std::size_t nodes = 0;
    while (!queue.empty()) {
      if (passed() || full()) break;
      auto [element, depth] = queue.front();
      queue.pop_front();
      if (++nodes > limits.max_nodes || depth > limits.max_depth) break;
      // The focused element as the first root (depth 0) is expanded so its subtree is searched;
      // met again deeper under an ancestor root it is dropped, its subtree having been searched.
      if (auto id = runtime_id_of(*element)) {
        if (!visited.insert(*id).second || (depth > 0 && focused_id && *id == *focused_id)) continue;
      }
      if (depth >= 1) {
        if (auto name = element->name())
          push_nearby_candidate(process_name, *name, candidates, accepted, name_bytes);
        const ElementText found = text_from_element(*element);
        if (found.text) push_nearby_candidate(process_name, *found.text, candidates, accepted, text_bytes);
        if (found.selected_text) {
          push_nearby_candidate(process_name, *found.selected_text, candidates, accepted, selection_bytes);
        }
      }
      append_children(walker, element, depth + 1, queue, [&] { return queue.size() > max_queue; });
    }
  }

  uia_debug_log(fmt::format("{}: collected {} nearby candidates", label, candidates.size()));
  // One element adds up to three texts, so the list may have run over; it is cut back here.
  if (candidates.size() > limits.max_candidates) candidates.resize(limits.max_candidates);
  return candidates;
}

}  // namespace quillo::context
