// The nearby-element fallback walk on the virtual clock.
#include <chrono>

#include <gtest/gtest.h>

#include "context_fixture.hpp"

namespace quillo::context {
namespace {

using namespace std::chrono_literals;
using platform::fake::AxCall;
using platform::fake::AxNode;
using Strings = std::vector<std::string>;

// The tests call collect_nearby_fallback with an application name and check the texts it returns
// and the RICH_FALLBACK line it logs. The walk climbs from the focused element to gather search
// roots, then collects names, texts and selections below them, leaving out what the focused
// element itself says. The application name matters to the limits: the chrome case pins the size
// of the list and the code case the search depth.
class NearbyFallbackTest : public test::ContextTest {};

TEST_F(NearbyFallbackTest, BudgetSpentDuringTheClimbGivesNothing) {
  const auto chain = tree_->add_chain(std::vector<AxNode>(10));
  // This sentence hangs under the top of the chain and is long enough to qualify, so an empty
  // result comes from the spent budget and not from the filters.
  tree_->add({.name = "A sentence that would qualify as context."}, chain.front());
  tree_->focus(chain.back());
  tree_->set_call_cost(20ms);
  const Strings found = on_virtual_time([] { return collect_nearby_fallback("slack"); });
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(debug_has("RICH_FALLBACK(slack): collected 0 nearby candidates"));
}

TEST_F(NearbyFallbackTest, BrowserCapOverrunsByAtMostTwoAndIsCutBack) {
  const auto pane = tree_->add({});
  const auto focused = tree_->add({.name = "Focused element has a long enough name."}, pane);
  // The first element gives two texts, every later one three: 2 + 3 + 3 + 3 = 11 < 12, then 14.
  tree_->add({.name = "Element zero has a long name.", .text = "Element zero has a long text."}, pane);
  // The selection stops two characters short of the text, at "Element 1 has a long tex" for the
  // first, so it differs from name and text and counts as a third candidate.
  for (int i = 1; i <= 5; ++i) {
    const std::string n = std::to_string(i);
    tree_->add({.name = "Element " + n + " has a long name.",
                .text = "Element " + n + " has a long text.",
                .selections = {{0, 24}}},
               pane);
  }
  tree_->focus(focused);
  const Strings found = on_virtual_time([] { return collect_nearby_fallback("chrome"); });
  // The log reports the count before the list is cut back. The cap is tested between elements: at
  // 11 the walk goes on and takes all three texts of element 4, reaching 14, and element 5 is not
  // collected.
  EXPECT_TRUE(debug_has("RICH_FALLBACK(chrome): collected 14 nearby candidates"));
  ASSERT_EQ(found.size(), 12u);
  EXPECT_EQ(found[0], "Element zero has a long name.");
  // Element zero fills indexes 0 and 1, and elements 1 to 3 fill 2 to 10. Index 11 is therefore
  // the first text of element 4, and its other two are cut off.
  EXPECT_EQ(found[11], "Element 4 has a long name.");
  for (const auto& text : found) EXPECT_EQ(text.find("Focused"), std::string::npos);
}

TEST_F(NearbyFallbackTest, RootsSearchedApartUnreadableIdsExpandedCyclesStopped) {
  const auto top = tree_->add({});
  const auto pane = tree_->add({}, top);
  const auto focused = tree_->add({.name = "The focused field never contributes."}, pane);
  tree_->add({.name = "Shared text seen under two roots."}, pane);
  const auto opaque = tree_->add({}, pane);
  // Without a runtime id the element cannot be recognised if it is met again. It must still be
  // expanded, or the text below it would be lost.
  tree_->fail(opaque, AxCall::runtime_id);
  tree_->add({.text = "Below an element without a readable id."}, opaque);
  tree_->set_parent(top, focused);  // the chain leads back to the focused element
  tree_->focus(focused);

  const Strings found = on_virtual_time([] { return collect_nearby_fallback("slack"); });
  // Both texts come back twice, because a text found under one search root does not bar it under
  // the next. The repeats must stay finite despite the loop in the parent chain.
  EXPECT_EQ(found, (Strings{"Shared text seen under two roots.", "Below an element without a readable id.",
                            "Shared text seen under two roots.", "Below an element without a readable id."}));
}

// The focused element gives no text of its own, but its subtree is searched: a container that
// holds the focus (a chat pane, a page, an editor) has the conversation below it.
TEST_F(NearbyFallbackTest, TheFocusedElementsOwnSubtreeIsSearched) {
  const auto focused = tree_->add({.name = "The focused pane never contributes."});
  tree_->add({.text = "Yesterday we agreed to ship on Friday."}, focused);
  tree_->focus(focused);
  EXPECT_EQ(on_virtual_time([] { return collect_nearby_fallback("slack"); }),
            (Strings{"Yesterday we agreed to ship on Friday."}));

  // Under a parent, texts at every depth the editor limits allow below the focused element.
  auto tree = std::make_shared<platform::fake::FakeAccessibility>();
  const auto parent = tree->add({});
  const auto inner = tree->add({.name = "The focused editor never contributes."}, parent);
  std::vector<AxNode> chain;
  Strings expected;
  // One distinct line per level shows any depth that is skipped, since the expected list holds
  // them in order from 1 to 10.
  for (int depth = 1; depth <= 10; ++depth) {
    chain.push_back({.text = "Line at depth " + std::to_string(depth) + " of the open file."});
    expected.push_back(chain.back().text.value());
  }
  chain.push_back({.text = "Line at depth 11 is past the limit."});
  tree->add_chain(chain, inner);
  tree->focus(inner);
  platform::set_accessibility(tree);
  const Strings found = on_virtual_time([] { return collect_nearby_fallback("code"); });
  // Searching from the parent may add further texts, so just a lower bound is set. It also has to
  // hold before the next line takes the first ten elements.
  ASSERT_GE(found.size(), expected.size());
  EXPECT_EQ(Strings(found.begin(), found.begin() + 10), expected);
  for (const auto& text : found) EXPECT_EQ(text.find("never contributes"), std::string::npos);
}

TEST_F(NearbyFallbackTest, FailuresWriteOneDebugLine) {
  tree_->fail_create(true, "first");
  tree_->fail_create(false, "second");
  EXPECT_TRUE(on_virtual_time([] { return collect_nearby_fallback("code"); }).empty());
  EXPECT_TRUE(
      debug_has("RICH_FALLBACK(code): automation failed: first; fallback CoCreateInstance() failed: second"));

  // Failures stay set on a tree, so each stage gets a new one. The stages follow the order of the
  // walk: creation, focused element, tree walker.
  auto tree = std::make_shared<platform::fake::FakeAccessibility>();
  tree->fail_focused("nothing focused");
  platform::set_accessibility(tree);
  EXPECT_TRUE(on_virtual_time([] { return collect_nearby_fallback("teams"); }).empty());
  EXPECT_TRUE(debug_has("RICH_FALLBACK(teams): focused element failed: nothing focused"));

  tree = std::make_shared<platform::fake::FakeAccessibility>();
  // A focused element is needed here, or the walk would stop at the previous stage and not reach
  // the walker.
  tree->focus(tree->add({}));
  tree->fail_walker("no walker here");
  platform::set_accessibility(tree);
  EXPECT_TRUE(on_virtual_time([] { return collect_nearby_fallback("teams"); }).empty());
  EXPECT_TRUE(debug_has("RICH_FALLBACK(teams): walker failed: no walker here"));
}

}  // namespace
}  // namespace quillo::context
