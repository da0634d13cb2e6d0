// Reading the focused field over the simulated accessibility tree.
#include <chrono>

#include <gtest/gtest.h>

#include "context_fixture.hpp"
#include "log/log.hpp"

namespace quillo::context {
namespace {

using namespace std::chrono_literals;
using platform::fake::AxCall;
using platform::fake::AxNode;
using Strings = std::vector<std::string>;

// Each test builds a tree with one focused element, installs it as the accessibility backend,
// reads the field inside a task on the virtual clock, and checks the returned snapshot together
// with the debug log. A case that needs a clean tree makes its own and must install it with
// set_accessibility before the read, replacing the fixture's tree_. The log is not reset between
// reads of one test, so debug_has may match a line from an earlier read, while front() and back()
// depend on how many reads ran before.
class FieldReadTest : public test::ContextTest {};

TEST_F(FieldReadTest, TextOnTheThirdAncestorGivesFieldCursorAndSelectionFromThere) {
  const auto window = tree_->add({.name = "Window", .class_name = "Top"});
  // The chain is given from the top down: Editor hangs under Window and Frame is the innermost
  // element. Counting up from the focused Frame as ancestor[0], Group is 1, Pane is 2 and Editor
  // is 3, which is the index the log line below expects.
  const auto chain = tree_->add_chain(
      {
          {.name = "Editor",
           .class_name = "EditorView",
           .text = "Hello world",
           .selections = {{0, 5}},
           .caret = 5},
          {.name = "Pane"},
          {.name = "Group"},
          {.name = "Frame", .class_name = "FrameClass"},
      },
      window);
  tree_->focus(chain.back());

  const FieldSnapshot snapshot = on_virtual_time([] { return read_text(); });
  EXPECT_EQ(snapshot.field_text, "Hello world");
  // Caret and selection must come from the element that supplied the text. Offset 5 in "Hello
  // world" lies just after "Hello", so the character before it is the "o".
  EXPECT_EQ(snapshot.cursor_utf16_offset, 5u);
  EXPECT_EQ(snapshot.char_before_cursor, U'o');
  EXPECT_FALSE(snapshot.cursor_at_field_start);
  EXPECT_EQ(snapshot.selected_text, "Hello");
  EXPECT_TRUE(snapshot.has_selection);
  // Name and class still describe the focused element, although text, caret and selection were
  // taken from Editor three levels up.
  EXPECT_EQ(snapshot.element_name, "Frame");
  EXPECT_EQ(snapshot.element_class, "FrameClass");
  EXPECT_TRUE(debug_has("FOUND on ancestor[3]: 11 chars"));
  EXPECT_TRUE(debug_has("CARET(active=true): utf16_offset=5 field_utf16_len=11"));
  EXPECT_EQ(debug_lines().front(), "read_text() ENTRY");
  EXPECT_TRUE(debug_lines().back().starts_with("RESULT: found=true chars=11 nearby="));
}

TEST_F(FieldReadTest, CaretOffsetsCountUtf16UnitsAsTheControlReturnsThem) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t caret;
    std::uint64_t offset;
    std::optional<char32_t> before;
  };
  // Offsets are counted in UTF-16 units of the raw text. "a\r\nb" has 4 units but only 3 once CR
  // LF becomes one line feed, so offset 4 is kept as reported and no preceding character can be
  // named. In the emoji case three units for "hi " and a surrogate pair make 5.
  const Case cases[] = {
      {"CR LF counts two units, past the normalised text", "a\r\nb", 4, 4, std::nullopt},
      {"after an emoji", "hi \xF0\x9F\x98\x80", 5, 5, U'\U0001F600'},
      {"at the start", "hello", 0, 0, std::nullopt},
      {"after a two-byte letter", "caf\xC3\xA9!", 4, 4, U'\u00E9'},
  };
  for (const auto& c : cases) {
    auto tree = std::make_shared<platform::fake::FakeAccessibility>();
    tree->focus(tree->add({.text = c.text, .caret = c.caret}));
    platform::set_accessibility(tree);
    const FieldSnapshot snapshot = on_virtual_time([] { return read_text(); });
    EXPECT_EQ(snapshot.cursor_utf16_offset, c.offset) << c.name;
    EXPECT_EQ(snapshot.char_before_cursor, c.before) << c.name;
    // The start flag follows the offset alone: a missing preceding character does not imply it, as
    // the CR LF case has none at offset 4.
    EXPECT_EQ(snapshot.cursor_at_field_start, c.offset == 0) << c.name;
  }
}

TEST_F(FieldReadTest, WithoutACaretRangeTheSelectionStartIsTheCursor) {
  // With no caret set, the selection from 6 to 11 has to supply the cursor. Its start is used, so
  // the character before the cursor is the space at index 5, not a letter of "world".
  tree_->focus(tree_->add({.text = "hello world", .selections = {{6, 11}}}));
  const FieldSnapshot snapshot = on_virtual_time([] { return read_text(); });
  EXPECT_EQ(snapshot.cursor_utf16_offset, 6u);
  EXPECT_EQ(snapshot.char_before_cursor, U' ');
  EXPECT_EQ(snapshot.selected_text, "world");
  EXPECT_TRUE(debug_has("CARET: unavailable"));
  EXPECT_TRUE(debug_has("SELECTION_RANGE: utf16_offset=6 field_utf16_len=11"));
}

TEST_F(FieldReadTest, PasswordFieldsAndValueCuts) {
  // A password field gives no text of its own, also when the descendant search meets it again.
  const auto form = tree_->add({.name = "Form"});
  // Both text and value are filled, so either source would show up in field_text if the password
  // flag were ignored. The Form parent gives the search a second way down to this element.
  tree_->focus(tree_->add({.password = true, .text = "secret", .value = "secret"}, form));
  FieldSnapshot snapshot = on_virtual_time([] { return read_text(); });
  EXPECT_EQ(snapshot.field_text, std::nullopt);

  // 3,000 characters of value: cut to 2,000 bytes, moved back off a split character.
  struct Case {
    const char* name;
    std::string value;
    std::size_t bytes;
  };
  std::string odd = "a";
  // One ASCII byte followed by two-byte characters puts each of those characters at an odd offset.
  // The last one before the limit occupies bytes 1999 and 2000, so a cut at 2000 would split it
  // and has to fall back to 1999.
  for (int i = 0; i < 1500; ++i) odd += "\xC3\xA9";
  const Case cases[] = {{"ASCII", std::string(3000, 'x'), 2000}, {"byte 2000 inside a character", odd, 1999}};
  for (const auto& c : cases) {
    auto tree = std::make_shared<platform::fake::FakeAccessibility>();
    // Only value is set, which makes the read take its text from there and apply the byte limit.
    tree->focus(tree->add({.value = c.value}));
    platform::set_accessibility(tree);
    snapshot = on_virtual_time([] { return read_text(); });
    // ASSERT ends the test here if there is no text, because the next two lines dereference the
    // optional.
    ASSERT_TRUE(snapshot.field_text) << c.name;
    EXPECT_EQ(snapshot.field_text->size(), c.bytes) << c.name;
    EXPECT_EQ(*snapshot.field_text, c.value.substr(0, c.bytes)) << c.name;
  }
}

TEST_F(FieldReadTest, DescendantSearchGoesNoDeeperThanFour) {
  struct Case {
    std::size_t depth;
    bool found;
  };
  for (const auto c : {Case{4, true}, Case{5, false}}) {
    auto tree = std::make_shared<platform::fake::FakeAccessibility>();
    const auto focused = tree->add({.name = "Host"});
    // All links but the last are empty, so text can be found at exactly one depth below the
    // focused element: 4 is within the limit, 5 is just past it.
    std::vector<AxNode> chain(c.depth);
    chain.back().text = "deep text";
    tree->add_chain(chain, focused);
    tree->focus(focused);
    platform::set_accessibility(tree);
    const FieldSnapshot snapshot = on_virtual_time([] { return read_text(); });
    EXPECT_EQ(snapshot.field_text.has_value(), c.found) << "depth " << c.depth;
  }
  // The line was written by the depth 4 read. Host has no parent, so it is itself the root called
  // ancestor[0], and "deep text" has 9 characters.
  EXPECT_TRUE(debug_has("FOUND via BFS from ancestor[0]: 9 chars"));
}

TEST_F(FieldReadTest, AncestorCycleStopsTheClimb) {
  const auto chain = tree_->add_chain({{.name = "A"}, {.name = "B"}, {.name = "C"}});
  // The climb visits C at level 0, B at 1 and A at 2, then meets C again at level 3. The repeat is
  // not added, which leaves 3 ancestors as roots for the descendant search.
  tree_->set_parent(chain[0], chain[2]);  // A's parent is C again
  tree_->focus(chain[2]);
  const FieldSnapshot snapshot = on_virtual_time([] { return read_text(); });
  EXPECT_EQ(snapshot.field_text, std::nullopt);
  EXPECT_TRUE(debug_has("ANCESTOR walk: cycle detected at level 3"));
  EXPECT_TRUE(debug_has("BFS: searching descendants of 3 ancestors"));
}

TEST_F(FieldReadTest, NearbyNames) {
  // First pass: the children of the parent and grandparent, untrimmed, 1 to 199 bytes.
  const auto grandparent = tree_->add({.name = "Window"});
  const auto parent = tree_->add({.name = "Pane"}, grandparent);
  tree_->add({.name = " "}, parent);
  const auto focused = tree_->add({.name = "Field", .text = "typed"}, parent);
  tree_->add({.name = std::string(200, 'n')}, parent);
  tree_->add({.name = "Send"}, parent);
  tree_->focus(focused);
  FieldSnapshot snapshot = on_virtual_time([] { return read_text(); });
  // Pane's children come first, then the grandparent's child Pane. The single space counts as a
  // 1-byte name, the 200-byte name is one over the limit, and the focused element's own name is
  // left out.
  EXPECT_EQ(snapshot.nearby_texts, (Strings{" ", "Send", "Pane"}));

  // Second pass: the children give nothing and there is no field text; a name under both
  // roots is listed twice.
  auto tree = std::make_shared<platform::fake::FakeAccessibility>();
  const auto top = tree->add({});
  const auto middle = tree->add({}, top);
  const auto field = tree->add({.name = "Field"}, middle);
  const auto box = tree->add({}, middle);
  tree->add({.name = "  Shared name  "}, box);
  tree->add({.name = "ab"}, box);
  tree->focus(field);
  platform::set_accessibility(tree);
  snapshot = on_virtual_time([] { return read_text(); });
  // The name is trimmed in this pass and "ab" is dropped. Box lies below both middle and top, so
  // searching each of them yields the same name once more.
  EXPECT_EQ(snapshot.nearby_texts, (Strings{"Shared name", "Shared name"}));
}

TEST_F(FieldReadTest, BudgetStopsTheAncestorClimb) {
  // Ten levels at 4 ms a call need more than the 100 ms budget, which about 25 calls use up, so
  // the climb is cut off before it reaches the top.
  const auto chain = tree_->add_chain(std::vector<AxNode>(10));
  tree_->focus(chain.back());
  tree_->set_call_cost(4ms);
  const auto [snapshot, elapsed] = on_virtual_time([] {
    // Both clock readings are taken inside the task, since the call costs move the virtual clock
    // of that run time.
    const auto start = runtime::now();
    FieldSnapshot s = read_text();
    return std::pair{s, runtime::now() - start};
  });
  EXPECT_EQ(snapshot.field_text, std::nullopt);
  EXPECT_EQ(debug_count_prefix("TIMEOUT at ancestor level "), 1u);
  EXPECT_TRUE(debug_has("BFS: timeout before search"));
  EXPECT_TRUE(debug_lines().back().starts_with("RESULT: found=false chars=0 nearby=0 elapsed="));
  // The budget is tested between steps, so the read ends somewhat late instead of exactly on time;
  // the upper bound works out at 220 ms.
  EXPECT_GT(elapsed, 100ms);
  EXPECT_LE(elapsed, 100ms + 30 * 4ms);  // one step's calls past the budget at most
}

TEST_F(FieldReadTest, FailuresGiveTheEmptySnapshotWithTheirLines) {
  const auto focused = tree_->add({.name = "Field", .text = "typed"});
  tree_->focus(focused);
  // A throwing call, unlike a failing one, leaves the read by exception. The guarded variant has
  // to turn it into an empty snapshot and a warning, even though text was available.
  tree_->throw_on(focused, AxCall::class_name);
  log::Capture logs;
  EXPECT_EQ(on_virtual_time([] { return read_text_guarded(); }), FieldSnapshot{});
  EXPECT_TRUE(logs.contains(log::Level::warn,
                            "Windows UIAutomation read panicked: simulated crash in an accessibility call"));

  auto tree = std::make_shared<platform::fake::FakeAccessibility>();
  // The flag picks the creation route: true is the first attempt, false the fallback. Both must
  // fail before the read gives up, and the log names both errors in that order.
  tree->fail_create(true, "RPC_E_CHANGED_MODE");
  tree->fail_create(false, "REGDB_E_CLASSNOTREG");
  platform::set_accessibility(tree);
  EXPECT_EQ(on_virtual_time([] { return read_text_guarded(); }), FieldSnapshot{});
  EXPECT_TRUE(
      debug_has("UIAutomation init FAILED: RPC_E_CHANGED_MODE; fallback CoCreateInstance() failed: "
                "REGDB_E_CLASSNOTREG"));

  tree = std::make_shared<platform::fake::FakeAccessibility>();
  // Only the first route fails here, so the fallback has to carry a complete read.
  tree->fail_create(true, "RPC_E_CHANGED_MODE");
  tree->focus(tree->add({.text = "typed"}));
  platform::set_accessibility(tree);
  EXPECT_EQ(on_virtual_time([] { return read_text_guarded(); }).field_text, "typed");
  EXPECT_TRUE(
      debug_has("UIAutomation::new() FAILED: RPC_E_CHANGED_MODE; fallback CoCreateInstance() succeeded"));

  // The creation failure set above stays in force on this tree, so this read passes through the
  // fallback again before it fails at the focused element.
  tree->fail_focused("no focus");
  EXPECT_EQ(on_virtual_time([] { return read_text_guarded(); }), FieldSnapshot{});
  EXPECT_TRUE(debug_has("get_focused_element() FAILED: no focus"));
}

TEST_F(FieldReadTest, DebugLogLinesAndAnUnsetProfile) {
  // The quote and the line feed must be escaped, as a raw line feed would split the record and
  // break readers that parse the log line by line.
  uia_debug_log("quote \" and\nnew line");
  std::ifstream in(profile_ / ".quillo" / "uia-debug.jsonl");
  std::string line;
  std::getline(in, line);
  const auto json = nlohmann::json::parse(line);
  // Member order is checked on the raw line, because the parsed object no longer shows the order
  // in which the members were written.
  EXPECT_TRUE(line.starts_with("{\"ts\":"));
  EXPECT_GT(json.at("ts").get<long long>(), 1'600'000'000);
  EXPECT_EQ(json.at("msg"), "quote \" and\nnew line");
  EXPECT_NE(line.find(",\"msg\":\"quote \\\" and\\nnew line\"}"), std::string::npos);

  ::unsetenv("USERPROFILE");
  // The first log line created this folder. Removing it makes the check below prove that the read
  // without a profile wrote nothing.
  std::filesystem::remove_all(profile_ / ".quillo");
  tree_->focus(tree_->add({.text = "typed"}));
  EXPECT_EQ(on_virtual_time([] { return read_text(); }).field_text, "typed");
  EXPECT_FALSE(std::filesystem::exists(profile_ / ".quillo"));

  // A profile folder that is a regular file: the line is lost, nothing fails.
  std::ofstream(profile_ / "file") << "x";
  ::setenv("USERPROFILE", (profile_ / "file").c_str(), 1);
  uia_debug_log("lost");
}

}  // namespace
}  // namespace quillo::context
