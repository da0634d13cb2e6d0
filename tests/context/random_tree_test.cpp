// Random trees (depth, fan-out, failing calls, cycles, repeated ids, call costs): a read never
// overruns its budget by more than one step's calls, never crashes, and gives valid UTF-8.
#include <random>

#include <gtest/gtest.h>

#include "context_fixture.hpp"
#include "text/text.hpp"

namespace quillo::context {
namespace {

using namespace std::chrono_literals;
using platform::fake::AxCall;
using platform::fake::AxNode;

// One seeded generator drives 60 rounds, each of which builds a random tree, marks some calls as
// failing, may re-parent the first node, picks a focus and installs the tree. A guarded read is
// then timed on the virtual clock and its snapshot checked, followed by a selected-text read on
// the same tree. All choices come from the same random sequence, so adding, removing or reordering
// a draw changes the trees of all later rounds.
class RandomTreeTest : public test::ContextTest {};

std::string random_text(std::mt19937& rng) {
  // The pieces mix characters of one to four bytes, both kinds of carriage return and placeholder
  // phrases, so cuts, offset conversion and line-ending handling meet awkward positions.
  static const std::vector<std::string> pieces = {"a",
                                                  "B",
                                                  " ",
                                                  "\r\n",
                                                  "\r",
                                                  "\xC3\xA9",
                                                  "\xF0\x9F\x98\x80",
                                                  "Reply",
                                                  ".",
                                                  "Type a message",
                                                  "\xE2\x80\xA6",
                                                  "x"};
  std::string out;
  // Zero pieces is a possible draw, so empty names, texts and values occur as well.
  const int n = std::uniform_int_distribution<int>(0, 12)(rng);
  for (int i = 0; i < n; ++i)
    out += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
  return out;
}

TEST_F(RandomTreeTest, ReadsStayInBudgetAndGiveValidText) {
  // The fixed seed makes a failing round repeatable with the same standard library; the
  // distributions may draw differently in another one.
  std::mt19937 rng(20261216);
  const auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  constexpr auto cost = 3ms;
  // The budget is tested before each step; the calls of one step (an ancestor level with its
  // text and cursor reads) may still follow.
  constexpr auto step_allowance = 40 * cost;
  // With 3 ms a call the allowance is 120 ms, so a round may take up to 220 ms of virtual time.
  for (int round = 0; round < 60; ++round) {
    auto tree = std::make_shared<platform::fake::FakeAccessibility>();
    std::vector<platform::fake::FakeAccessibility::NodeId> ids;
    const int count = std::uniform_int_distribution<int>(1, 120)(rng);
    for (int i = 0; i < count; ++i) {
      AxNode node{.name = random_text(rng), .class_name = random_text(rng)};
      if (chance(30)) {
        node.text = random_text(rng);
        const auto units = utf16_length(*node.text);
        // The caret may lie up to two units past the end of the text, a position the read has to
        // survive.
        if (chance(50)) node.caret = std::uniform_int_distribution<std::size_t>(0, units + 2)(rng);
        if (chance(40)) node.selections.push_back({0, units});
      }
      if (chance(15)) node.value = random_text(rng);
      if (chance(10)) node.password = true;
      // Different elements sharing one id can look like a revisit to a walk that detects cycles by
      // id.
      if (chance(10)) node.runtime_id = platform::RuntimeId{7};  // repeated ids
      std::optional<platform::fake::FakeAccessibility::NodeId> parent;
      // Parents are chosen among nodes already added, so the tree has no loop at this point. About
      // one node in ten starts a separate tree.
      if (!ids.empty() && chance(90))
        parent = ids[std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(rng)];
      ids.push_back(tree->add(node, parent));
    }
    for (int f = std::uniform_int_distribution<int>(0, 20)(rng); f > 0; --f) {
      const auto node = ids[std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(rng)];
      // The numbers 0 to 19 are cast straight to AxCall, so this range has to be kept in step with
      // the enumeration.
      const auto call = static_cast<AxCall>(std::uniform_int_distribution<int>(0, 19)(rng));
      tree->fail(node, call);
    }
    // A loop forms when the last node descends from the first; with a single node, it becomes its
    // own parent.
    if (chance(30)) tree->set_parent(ids.front(), ids.back());  // a cycle
    tree->focus(ids[std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(rng)]);
    tree->set_call_cost(cost);
    platform::set_accessibility(tree);

    const auto [snapshot, elapsed] = on_virtual_time([] {
      const auto start = runtime::now();
      FieldSnapshot s = read_text_guarded();
      return std::pair{s, runtime::now() - start};
    });
    EXPECT_LE(elapsed, 100ms + step_allowance) << "round " << round;
    EXPECT_LE(snapshot.nearby_texts.size(), 10u);
    // The loop goes over pointers to optionals: the first dereference tests for presence, the
    // second reaches the string.
    for (const auto* text : {&snapshot.field_text, &snapshot.selected_text, &snapshot.element_name}) {
      if (*text) {
        EXPECT_TRUE(text::is_valid_utf8(**text)) << "round " << round;
      }
    }
    for (const auto& text : snapshot.nearby_texts)
      EXPECT_TRUE(text::is_valid_utf8(text)) << "round " << round;
    // The selected-text reading has no budget, but it must end and never crash.
    EXPECT_NO_THROW(read_selected_text());
  }
}

}  // namespace
}  // namespace quillo::context
