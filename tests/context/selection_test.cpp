// Reading the selected text for command mode over the simulated accessibility tree.
#include <gtest/gtest.h>

#include "context_fixture.hpp"
#include "log/log.hpp"

namespace quillo::context {
namespace {

using platform::fake::AxCall;
using platform::fake::AxNode;

// The tests call read_selected_text directly, without a virtual-time task, and check which element
// supplies the selection. The focused element is tried first, then its ancestors, then its
// descendants down to a fixed depth, and the last two stages each log their own line. Blank ranges
// are passed over and the result is trimmed.
class SelectionTest : public test::ContextTest {};

TEST_F(SelectionTest, FocusedSelectionTrimmedAndBlankRangesSkipped) {
  // The first range covers the four leading white-space characters and is skipped as blank. The
  // second covers all 17 and is trimmed to the words.
  tree_->focus(tree_->add({.text = "  \t hello world  ", .selections = {{0, 4}, {0, 17}}}));
  EXPECT_EQ(read_selected_text(), "hello world");

  // Only blank selections: nothing here, nothing around.
  auto tree = std::make_shared<platform::fake::FakeAccessibility>();
  tree->focus(tree->add({.text = "a   b", .selections = {{1, 4}}}));
  platform::set_accessibility(tree);
  EXPECT_EQ(read_selected_text(), std::nullopt);
}

TEST_F(SelectionTest, AncestorThenDescendantSearch) {
  log::Capture logs;
  const auto editor = tree_->add({.text = "pick this word", .selections = {{5, 9}}});
  // The focus lies two levels below the editor and has no selection itself, so "this", units 5 to
  // 9, can be reached only by climbing.
  const auto frame = tree_->add_chain({{.name = "Inner"}, {.name = "Frame"}}, editor).back();
  tree_->focus(frame);
  EXPECT_EQ(read_selected_text(), "this");
  EXPECT_TRUE(
      logs.contains(log::Level::info, "Windows UIA selection fallback succeeded on ancestor element"));

  auto tree = std::make_shared<platform::fake::FakeAccessibility>();
  const auto host = tree->add({.name = "Host"});
  tree->add({.text = "child text", .selections = {{0, 5}}}, host);
  tree->focus(host);
  platform::set_accessibility(tree);
  EXPECT_EQ(read_selected_text(), "child");
  EXPECT_TRUE(
      logs.contains(log::Level::info, "Windows UIA selection fallback succeeded on descendant element"));
}

TEST_F(SelectionTest, DepthFiveIsNeverExamined) {
  struct Case {
    std::size_t depth;
    bool found;
  };
  for (const auto c : {Case{4, true}, Case{5, false}}) {
    auto tree = std::make_shared<platform::fake::FakeAccessibility>();
    const auto host = tree->add({.name = "Host"});
    std::vector<AxNode> chain(c.depth);
    chain.back() = {.text = "deep", .selections = {{0, 4}}};
    // The ids are kept so that the deepest element can be asked how often it was called.
    const auto ids = tree->add_chain(chain, host);
    tree->focus(host);
    platform::set_accessibility(tree);
    EXPECT_EQ(read_selected_text().has_value(), c.found) << "depth " << c.depth;
    if (!c.found) {
      // No call at all may reach the element at depth 5, which is stricter than finding nothing
      // there.
      EXPECT_EQ(tree->calls_on(ids.back()), 0u) << "depth " << c.depth;
    }
  }
}

TEST_F(SelectionTest, FailingGetTextAbandonsTheElement) {
  // The second range, "two", would be readable. An empty result therefore shows that one failed
  // range gives up the whole element instead of moving on to the next range.
  const auto focused = tree_->add({.text = "one two", .selections = {{0, 3}, {4, 7}}});
  tree_->focus(focused);
  tree_->fail_once(focused, AxCall::get_text);  // the first range only; the second would read
  EXPECT_EQ(read_selected_text(), std::nullopt);

  tree_->fail_create(true, "first");
  tree_->fail_create(false, "second");
  EXPECT_EQ(read_selected_text(), std::nullopt);
  EXPECT_TRUE(
      debug_has("read_selected_text: automation failed: first; fallback CoCreateInstance() failed: second"));
}

}  // namespace
}  // namespace quillo::context
