/*
 * Answers accessibility calls from an in-memory list of nodes, with failures, costs and counts a
 * test sets beforehand. The automation object leads to elements and a walker, elements lead to
 * patterns, and patterns lead to text ranges; these handles hold a node id at most and read the
 * node when called. They share one state through a shared_ptr, so they stay usable after the
 * FakeAccessibility that made them is gone. Each interface call first passes through State::enter,
 * which counts it, charges its cost and decides whether it fails, and only then reads the tree.
 */
#include "platform/fake/fake_accessibility.hpp"

#include <algorithm>
#include <stdexcept>

#include "runtime/virtual_clock.hpp"
#include "text/text.hpp"

namespace quillo::platform::fake {

struct FakeAccessibility::State {
  struct Node {
    AxNode desc;
    std::optional<NodeId> parent;
    // Two levels of optional: the outer one empty means no override, the inner one empty means the
    // override answers "no parent".
    std::optional<std::optional<NodeId>> parent_override;
    std::vector<NodeId> children;
  };

  // Guards all the fields below. It is not recursive and enter() locks it, so a method calls
  // enter() before taking the lock itself.
  mutable std::mutex mutex;
  std::vector<Node> nodes;
  std::optional<NodeId> focused;
  std::map<std::pair<NodeId, AxCall>, std::string> failures;
  // Kept apart from `failures` so that using one up leaves a lasting failure of the same call in
  // place.
  std::map<std::pair<NodeId, AxCall>, std::string> one_time_failures;
  std::set<std::pair<NodeId, AxCall>> throws;
  // Keyed by the initialize_thread argument, so creation can fail in one mode and work in the
  // other.
  std::map<bool, std::string> create_failures;
  std::optional<std::string> focused_failure;
  std::optional<std::string> walker_failure;
  runtime::Duration cost{};
  std::size_t calls = 0;
  // Runs parallel to `nodes`: add() must grow both, because enter() indexes this with a node id
  // and no bounds check.
  std::vector<std::size_t> calls_per_node;

  // Counts and prices one call; an error text when the test made it fail.
  std::optional<std::string> enter(std::optional<NodeId> node, std::optional<AxCall> call) {
    runtime::Duration price;
    std::optional<std::string> failure;
    bool raise = false;
    {
      std::lock_guard lock(mutex);
      // Counted and priced before any failure is looked up, so a call that fails or throws costs
      // as much as one that succeeds.
      ++calls;
      price = cost;
      if (node) {
        // Walker steps are left out here but are already in `calls`: a parent step followed by a
        // name read on node 3 adds 2 to the total and 1 to node 3.
        if (call != AxCall::parent && call != AxCall::first_child && call != AxCall::next_sibling) {
          ++calls_per_node[*node];
        }
        // Only noted here and thrown further down, so the exception leaves after the lock is
        // released and the clock has moved.
        if (call && throws.contains({*node, *call})) raise = true;
        if (call) {
          if (auto it = failures.find({*node, *call}); it != failures.end()) failure = it->second;
          // Looked up second, so its text replaces that of a lasting failure for this one call. It
          // is also used up when the call ends up throwing.
          if (auto it = one_time_failures.find({*node, *call}); it != one_time_failures.end()) {
            failure = it->second;
            one_time_failures.erase(it);
          }
        }
      }
    }
    // Runs without the lock, so code that runs because time moved can call the tree again without
    // a deadlock.
    runtime::advance_virtual_clock(price);
    if (raise) throw std::runtime_error("simulated crash in an accessibility call");
    return failure;
  }
};

namespace {

using State = FakeAccessibility::State;
using NodeId = FakeAccessibility::NodeId;

// Characters above U+FFFF take a surrogate pair in UTF-16: "a" followed by U+1F600 is 5 bytes of
// UTF-8 and 3 units.
std::size_t utf16_length(std::string_view s) {
  std::size_t units = 0;
  text::for_each_scalar(s, [&](char32_t c, std::size_t, std::size_t) { units += c > 0xFFFF ? 2 : 1; });
  return units;
}

// The byte offset of a UTF-16 offset, moved back to the start of a character it would split.
std::size_t byte_offset(std::string_view s, std::size_t units) {
  std::size_t count = 0;
  // Stays at the end of the text when `units` reaches or passes its length, so offsets that are
  // too large are clamped.
  std::size_t result = s.size();
  bool found = false;
  text::for_each_scalar(s, [&](char32_t c, std::size_t offset, std::size_t) {
    // The callback cannot stop the walk, so the characters after the hit are skipped here.
    if (found) return;
    const std::size_t width = c > 0xFFFF ? 2 : 1;
    // For "a", U+1F600, "b", 2 units would split the pair (1 + 2 > 2) and give byte 1, while 3
    // units stop before "b" at byte 5.
    if (count + width > units) {
      result = offset;
      found = true;
      return;
    }
    count += width;
  });
  return result;
}

// T is named by the caller, since it cannot be deduced from an error text; each method passes the
// value type of its own result.
template <class T>
AxResult<T> failed(std::string error) {
  return std::unexpected(std::move(error));
}

// A span of UTF-16 offsets over one node's text. It stores no text, and offsets past the end are
// accepted and clamped when the text is read.
class FakeRange final : public TextRange {
 public:
  FakeRange(std::shared_ptr<State> state, NodeId node, std::size_t start, std::size_t end)
      : state_(std::move(state)), node_(node), start_(start), end_(end) {}

  AxResult<std::string> get_text(int max_units) override {
    if (auto e = state_->enter(node_, AxCall::get_text)) return failed<std::string>(*e);
    const std::string text = document();
    std::size_t end = end_;
    // A negative limit means no limit and 0 gives an empty string. A range from 1 to 5 with limit
    // 2 reads units 1 and 2.
    if (max_units >= 0) end = std::min(end, start_ + static_cast<std::size_t>(max_units));
    const std::size_t from = byte_offset(text, start_);
    // The max keeps the length from wrapping around when the end lies before the start, which the
    // constructor does not rule out.
    const std::size_t to = std::max(from, byte_offset(text, end));
    return text.substr(from, to - from);
  }

  AxResult<std::unique_ptr<TextRange>> clone() override {
    if (auto e = state_->enter(node_, AxCall::clone)) return failed<std::unique_ptr<TextRange>>(*e);
    return std::make_unique<FakeRange>(state_, node_, start_, end_);
  }

  AxResult<void> move_endpoint_by_range(RangeEndpoint endpoint, const TextRange& other,
                                        RangeEndpoint other_endpoint) override {
    if (auto e = state_->enter(node_, AxCall::move_endpoint)) return failed<void>(*e);
    // Checks the class only, not the node: the offset is taken as it stands, so both ranges should
    // cover the same element's text.
    const auto* peer = dynamic_cast<const FakeRange*>(&other);
    if (!peer) return failed<void>("range of another tree");
    // Copied before either endpoint changes, so a range can also be moved relative to itself.
    const std::size_t at = other_endpoint == RangeEndpoint::start ? peer->start_ : peer->end_;
    if (endpoint == RangeEndpoint::end) {
      end_ = at;
      // The other endpoint is dragged along so that the range never inverts: moving the end of 4
      // to 8 to offset 2 leaves an empty range at 2.
      start_ = std::min(start_, end_);
    } else {
      start_ = at;
      end_ = std::max(start_, end_);
    }
    return {};
  }

 private:
  std::string document() const {
    std::lock_guard lock(state_->mutex);
    return state_->nodes[node_].desc.text.value_or("");
  }

  std::shared_ptr<State> state_;
  NodeId node_;
  std::size_t start_;
  std::size_t end_;
};

class FakeTextPattern final : public TextPattern {
 public:
  FakeTextPattern(std::shared_ptr<State> state, NodeId node) : state_(std::move(state)), node_(node) {}

  AxResult<std::unique_ptr<TextRange>> document_range() override {
    if (auto e = state_->enter(node_, AxCall::document_range)) return failed<std::unique_ptr<TextRange>>(*e);
    // The length is counted in UTF-16 units, not bytes, because range offsets are in units.
    return std::make_unique<FakeRange>(state_, node_, 0, utf16_length(desc().text.value_or("")));
  }

  AxResult<std::vector<std::unique_ptr<TextRange>>> selection() override {
    if (auto e = state_->enter(node_, AxCall::selection)) {
      return failed<std::vector<std::unique_ptr<TextRange>>>(*e);
    }
    std::vector<std::unique_ptr<TextRange>> ranges;
    // Keeps the order the test gave; without selections the call succeeds with an empty list.
    for (const auto& [start, end] : desc().selections) {
      ranges.push_back(std::make_unique<FakeRange>(state_, node_, start, end));
    }
    return ranges;
  }

  AxResult<CaretRange> caret_range() override {
    if (auto e = state_->enter(node_, AxCall::caret_range)) return failed<CaretRange>(*e);
    const AxNode d = desc();
    // A missing caret is an error, unlike a missing selection, so callers meet the case of an
    // element that has text but no caret support.
    if (!d.caret) return failed<CaretRange>("the element offers no caret range");
    // The caret is an empty range, with both ends at the same offset; to read text around it, a
    // caller moves an endpoint first.
    return CaretRange{std::make_unique<FakeRange>(state_, node_, *d.caret, *d.caret), d.caret_active};
  }

 private:
  AxNode desc() const {
    std::lock_guard lock(state_->mutex);
    return state_->nodes[node_].desc;
  }
  std::shared_ptr<State> state_;
  NodeId node_;
};

class FakeValuePattern final : public ValuePattern {
 public:
  FakeValuePattern(std::shared_ptr<State> state, NodeId node) : state_(std::move(state)), node_(node) {}
  AxResult<std::string> current_value() override {
    // Must come before the lock below, because enter() takes the same mutex.
    if (auto e = state_->enter(node_, AxCall::current_value)) return failed<std::string>(*e);
    std::lock_guard lock(state_->mutex);
    return state_->nodes[node_].desc.value.value_or("");
  }

 private:
  std::shared_ptr<State> state_;
  NodeId node_;
};

class FakeElement final : public Element {
 public:
  FakeElement(std::shared_ptr<State> state, NodeId node) : state_(std::move(state)), node_(node) {}
  NodeId id() const { return node_; }

  AxResult<RuntimeId> runtime_id() override {
    return read<RuntimeId>(AxCall::runtime_id, [this](const AxNode& d) {
      return d.runtime_id.value_or(RuntimeId{42, static_cast<std::int32_t>(node_)});
    });
  }
  AxResult<std::string> name() override {
    return read<std::string>(AxCall::name, [](const AxNode& d) { return d.name; });
  }
  AxResult<std::string> class_name() override {
    return read<std::string>(AxCall::class_name, [](const AxNode& d) { return d.class_name; });
  }
  AxResult<std::int32_t> control_type() override {
    return read<std::int32_t>(AxCall::control_type, [](const AxNode& d) { return d.control_type; });
  }
  AxResult<std::string> framework_id() override {
    return read<std::string>(AxCall::framework_id, [](const AxNode& d) { return d.framework_id; });
  }
  AxResult<std::uint32_t> process_id() override {
    return read<std::uint32_t>(AxCall::process_id, [](const AxNode& d) { return d.process_id; });
  }
  AxResult<bool> is_offscreen() override {
    return read<bool>(AxCall::is_offscreen, [](const AxNode& d) { return d.offscreen; });
  }
  AxResult<bool> is_password() override {
    return read<bool>(AxCall::is_password, [](const AxNode& d) { return d.password; });
  }
  AxResult<std::unique_ptr<TextPattern>> text_pattern() override {
    return read<std::unique_ptr<TextPattern>>(AxCall::text_pattern, [this](const AxNode& d) {
      // Tests whether a text is set, not whether it has characters: an empty string still offers
      // the pattern. Without a text the call succeeds with a null pointer, which callers must tell
      // apart from an error.
      return d.text ? std::make_unique<FakeTextPattern>(state_, node_) : nullptr;
    });
  }
  AxResult<std::unique_ptr<ValuePattern>> value_pattern() override {
    return read<std::unique_ptr<ValuePattern>>(AxCall::value_pattern, [this](const AxNode& d) {
      return d.value ? std::make_unique<FakeValuePattern>(state_, node_) : nullptr;
    });
  }

 private:
  template <class T, class F>
  AxResult<T> read(AxCall call, F&& f) {
    if (auto e = state_->enter(node_, call)) return failed<T>(*e);
    AxNode d;
    {
      std::lock_guard lock(state_->mutex);
      // Copies the description so that `f` runs without the lock.
      d = state_->nodes[node_].desc;
    }
    // The explicit conversion also turns a pointer to a fake pattern into one to its interface.
    return T(f(d));
  }

  std::shared_ptr<State> state_;
  NodeId node_;
};

class FakeWalker final : public TreeWalker {
 public:
  explicit FakeWalker(std::shared_ptr<State> state) : state_(std::move(state)) {}

  AxResult<ElementPtr> parent(Element& element) override {
    return step(element, AxCall::parent, [](const State& s, NodeId id) -> std::optional<NodeId> {
      const auto& node = s.nodes[id];
      // Only this upward step sees the override. In a chain 0, 1, 2 with 2 set as the parent of 0,
      // walking up from 2 gives 1, 0, 2 and so on without end, while walking down is unchanged.
      return node.parent_override ? *node.parent_override : node.parent;
    });
  }
  AxResult<ElementPtr> first_child(Element& element) override {
    return step(element, AxCall::first_child, [](const State& s, NodeId id) -> std::optional<NodeId> {
      const auto& children = s.nodes[id].children;
      if (children.empty()) return std::nullopt;
      return children.front();
    });
  }
  AxResult<ElementPtr> next_sibling(Element& element) override {
    return step(element, AxCall::next_sibling, [](const State& s, NodeId id) -> std::optional<NodeId> {
      // Uses the parent given to add(), so a bent parent link does not disturb sibling order.
      // Top-level elements have no sibling here, even when there are several.
      const auto& parent = s.nodes[id].parent;
      if (!parent) return std::nullopt;
      const auto& siblings = s.nodes[*parent].children;
      auto it = std::find(siblings.begin(), siblings.end(), id);
      // Short-circuiting keeps the increment from running on an end iterator. Among children 4, 7,
      // 9 the step from 7 gives 9 and the step from 9 gives none.
      if (it == siblings.end() || ++it == siblings.end()) return std::nullopt;
      return *it;
    });
  }

 private:
  template <class F>
  AxResult<ElementPtr> step(Element& element, AxCall call, F&& f) {
    auto* fake = dynamic_cast<FakeElement*>(&element);
    if (!fake) return failed<ElementPtr>("element of another tree");
    if (auto e = state_->enter(fake->id(), call)) return failed<ElementPtr>(*e);
    std::optional<NodeId> next;
    {
      std::lock_guard lock(state_->mutex);
      // `f` runs with the mutex held, so it may only read the state and must not call enter().
      next = f(*state_, fake->id());
    }
    if (!next) return ElementPtr{};
    // Each step makes a new object, so two pointers to the same node differ; compare runtime ids
    // to recognise an element.
    return std::make_shared<FakeElement>(state_, *next);
  }

  std::shared_ptr<State> state_;
};

class FakeAutomation final : public Automation {
 public:
  explicit FakeAutomation(std::shared_ptr<State> state) : state_(std::move(state)) {}

  AxResult<ElementPtr> focused_element() override {
    // Without a node enter() can only count and charge, so its result is ignored; the failure of
    // this call has a field of its own.
    state_->enter(std::nullopt, std::nullopt);
    std::lock_guard lock(state_->mutex);
    if (state_->focused_failure) return failed<ElementPtr>(*state_->focused_failure);
    // No focus is a success with a null element, not an error.
    if (!state_->focused) return ElementPtr{};
    return std::make_shared<FakeElement>(state_, *state_->focused);
  }

  AxResult<std::unique_ptr<TreeWalker>> raw_view_walker() override {
    state_->enter(std::nullopt, std::nullopt);
    std::lock_guard lock(state_->mutex);
    if (state_->walker_failure) return failed<std::unique_ptr<TreeWalker>>(*state_->walker_failure);
    return std::make_unique<FakeWalker>(state_);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

FakeAccessibility::FakeAccessibility() : state_(std::make_shared<State>()) {}

FakeAccessibility::NodeId FakeAccessibility::add(AxNode node, std::optional<NodeId> parent) {
  std::lock_guard lock(state_->mutex);
  // The id is the index in `nodes`. Nodes are never removed, so an id stays valid, and a parent
  // has to be added before its children.
  const NodeId id = state_->nodes.size();
  state_->nodes.push_back({std::move(node), parent, std::nullopt, {}});
  state_->calls_per_node.push_back(0);
  if (parent) state_->nodes.at(*parent).children.push_back(id);
  return id;
}

std::vector<FakeAccessibility::NodeId> FakeAccessibility::add_chain(std::vector<AxNode> nodes,
                                                                    std::optional<NodeId> parent) {
  std::vector<NodeId> ids;
  for (auto& node : nodes) {
    // Reuses `parent` as the link to the next node: three nodes added to an empty tree get ids 0,
    // 1, 2, with 1 under 0 and 2 under 1.
    parent = add(std::move(node), parent);
    ids.push_back(*parent);
  }
  return ids;
}

void FakeAccessibility::focus(std::optional<NodeId> node) {
  std::lock_guard lock(state_->mutex);
  state_->focused = node;
}

void FakeAccessibility::set_parent(NodeId node, std::optional<NodeId> parent) {
  std::lock_guard lock(state_->mutex);
  // Stores an engaged outer optional even when `parent` is empty, which is how "no parent"
  // overrides the real one. The children lists stay as they are.
  state_->nodes.at(node).parent_override = parent;
}

void FakeAccessibility::fail(NodeId node, AxCall call, std::string error) {
  std::lock_guard lock(state_->mutex);
  // Lasts for the life of the tree; a second call for the same pair replaces the text.
  state_->failures[{node, call}] = std::move(error);
}

void FakeAccessibility::fail_once(NodeId node, AxCall call, std::string error) {
  std::lock_guard lock(state_->mutex);
  // There is one entry per node and call, so arming the same pair twice before it is used still
  // fails a single call.
  state_->one_time_failures[{node, call}] = std::move(error);
}

void FakeAccessibility::throw_on(NodeId node, AxCall call) {
  std::lock_guard lock(state_->mutex);
  state_->throws.insert({node, call});
}

void FakeAccessibility::fail_create(bool initialize_thread, std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->create_failures[initialize_thread] = std::move(error);
}

void FakeAccessibility::fail_focused(std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->focused_failure = std::move(error);
}

void FakeAccessibility::fail_walker(std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->walker_failure = std::move(error);
}

void FakeAccessibility::set_call_cost(runtime::Duration cost) {
  std::lock_guard lock(state_->mutex);
  state_->cost = cost;
}

std::size_t FakeAccessibility::call_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::size_t FakeAccessibility::calls_on(NodeId node) const {
  std::lock_guard lock(state_->mutex);
  // Throws std::out_of_range for an id that add() did not return.
  return state_->calls_per_node.at(node);
}

AxResult<std::unique_ptr<Automation>> FakeAccessibility::create_automation(bool initialize_thread) {
  // Creation is itself a counted and priced call, so it appears in call_count() and uses up time
  // budget even when it fails.
  state_->enter(std::nullopt, std::nullopt);
  std::lock_guard lock(state_->mutex);
  if (auto it = state_->create_failures.find(initialize_thread); it != state_->create_failures.end()) {
    return failed<std::unique_ptr<Automation>>(it->second);
  }
  return std::make_unique<FakeAutomation>(state_);
}

}  // namespace quillo::platform::fake
