#pragma once
// A scriptable accessibility tree for tests. A test adds elements (name, class, text with caret
// and selections, value, runtime id), puts the focus on one, and can make any call of any
// element fail or throw, bend a parent link into a cycle, and give every call a cost that moves
// the run time's virtual clock, so time budgets are tested exactly. Texts are UTF-8; offsets and
// GetText limits count UTF-16 units.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/accessibility.hpp"
#include "runtime/runtime.hpp"

namespace quillo::platform::fake {

// Every call the tree answers, for failure injection and counting.
enum class AxCall {
  runtime_id,
  name,
  class_name,
  control_type,
  framework_id,
  process_id,
  is_offscreen,
  is_password,
  text_pattern,
  value_pattern,
  document_range,
  selection,
  caret_range,
  get_text,
  clone,
  move_endpoint,
  current_value,
  parent,
  first_child,
  next_sibling,
};

// One element as a test describes it.
struct AxNode {
  std::string name;
  std::string class_name;
  std::int32_t control_type = 50004;  // edit
  std::string framework_id = "Win32";
  std::uint32_t process_id = 0;
  bool offscreen = false;
  bool password = false;
  // None: a unique id is made up ({42, index}).
  std::optional<RuntimeId> runtime_id;
  // With a text the element offers the text pattern over it.
  std::optional<std::string> text;
  // Selected ranges as UTF-16 [start, end) offsets into `text`.
  std::vector<std::pair<std::size_t, std::size_t>> selections;
  // With a caret (a UTF-16 offset) the text pattern also offers the caret range.
  std::optional<std::size_t> caret;
  bool caret_active = true;
  // With a value the element offers the value pattern.
  std::optional<std::string> value;
};

class FakeAccessibility final : public Accessibility {
 public:
  using NodeId = std::size_t;

  FakeAccessibility();

  // Adds an element as the last child of `parent` (a top-level element without one).
  NodeId add(AxNode node, std::optional<NodeId> parent = std::nullopt);
  // Adds a chain of elements, each the only child of the one before, under `parent`; returns
  // the ids from the top down.
  std::vector<NodeId> add_chain(std::vector<AxNode> nodes, std::optional<NodeId> parent = std::nullopt);
  void focus(std::optional<NodeId> node);
  // What `parent` answers for `node` from now on (a cycle, or no parent at all).
  void set_parent(NodeId node, std::optional<NodeId> parent);
  // The call fails with `error` (or throws std::runtime_error) for that element; for the calls
  // on text ranges and patterns, the element is the one that owns the text.
  void fail(NodeId node, AxCall call, std::string error = "simulated failure");
  // Only the next such call fails.
  void fail_once(NodeId node, AxCall call, std::string error = "simulated failure");
  void throw_on(NodeId node, AxCall call);
  void fail_create(bool initialize_thread, std::string error);
  void fail_focused(std::string error);
  void fail_walker(std::string error);
  // Each call made from now on advances the run time's virtual clock by `cost`.
  void set_call_cost(runtime::Duration cost);

  std::size_t call_count() const;
  // Calls made on one element: its properties, patterns and ranges (walker steps not counted).
  std::size_t calls_on(NodeId node) const;

  AxResult<std::unique_ptr<Automation>> create_automation(bool initialize_thread) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillo::platform::fake
