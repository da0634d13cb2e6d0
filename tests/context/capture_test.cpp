// The dictation context capture over the simulated tree (and the Word stand-in).
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "context_fixture.hpp"
#include "log/log.hpp"
#include "platform/processes.hpp"
#include "quillo/build_config.hpp"
#include "support/stand_in_plan.hpp"

namespace quillo::context {
namespace {

using platform::fake::AxNode;
using Strings = std::vector<std::string>;

class CaptureTest : public test::ContextTest {
 protected:
  // The lambda takes its own copy of the target, so the capture does not depend on this function's
  // local variable.
  DictationContext capture(std::string process, std::string title = "") {
    dictation::DictationTarget target{.process_name = std::move(process), .window_title = std::move(title)};
    return on_virtual_time([target] { return gather_context(target); });
  }
};

TEST_F(CaptureTest, BrowserAddressBarIsClearedButPromptAndNearbyStay) {
  const auto toolbar = tree_->add({.name = "Toolbar"});
  tree_->add({.name = "Lunch plans with Ann?"}, toolbar);
  // Without the clearing, this field would yield a selection and "github" as the text before the
  // caret, so the empty values below can only come from the clearing.
  const auto omnibox = tree_->add({.name = " Address and search bar ",
                                   .class_name = "OmniboxViewViews",
                                   .text = "github.com/quillo",
                                   .selections = {{0, 6}},
                                   .caret = 6},
                                  toolbar);
  tree_->focus(omnibox);
  log::Capture logs;
  const DictationContext context = capture("chrome");
  // The log quotes the field's name untrimmed, with its outer spaces, although the field is still
  // recognised as an address bar.
  EXPECT_EQ(
      logs.count("Clearing low-signal Windows field context for 'chrome' (focused=' Address and search bar ' "
                 "class='OmniboxViewViews')"),
      1u);
  EXPECT_FALSE(context.cursor.has_selection);
  EXPECT_FALSE(context.cursor.cursor_at_field_start);
  EXPECT_EQ(context.cursor.field_tail, std::nullopt);
  EXPECT_EQ(context.cursor.text_before_cursor, std::nullopt);
  // Clearing removes the field's values but not the fact that a capture took place.
  EXPECT_TRUE(context.cursor.context_captured);
  EXPECT_EQ(context.nearby_texts, (Strings{"Lunch plans with Ann?"}));
  EXPECT_EQ(context.prompt, "User is dictating in chrome. Nearby text: Lunch plans with Ann?");
  EXPECT_EQ(context.app_name, std::nullopt);
  EXPECT_FALSE(debug_has("RICH_FALLBACK(chrome): collected 0 nearby candidates"));  // a caret was read
}

TEST_F(CaptureTest, FallbackGate) {
  struct Case {
    const char* name;
    std::string process;
    Strings nearby;
    bool runs;
  };
  // The fallback runs only for listed processes and only when the nearby text is thin. "Hi:" has 3
  // bytes and runs despite its colon; "Wxyz" has 4 and still runs. From 4 bytes on, punctuation as
  // in "ab:c" is enough to stop it, as are five words or a length of 24 bytes.
  const Case cases[] = {
      {"under 4 bytes", "slack", {"Hi:"}, true},
      {"4 bytes, one word, no punctuation", "discord", {"Wxyz"}, true},
      {"five words", "slack", {"a b c d e"}, false},
      {"4 bytes with a colon", "code", {"ab:c"}, false},
      {"24 bytes", "whatsapp.root", {"abcdefghijklmnopqrstuvwx"}, false},
      {"a process outside the list", "notepad", {"Hi:"}, false},
  };
  for (const auto& c : cases) {
    // Each case gets a tree of its own, so names from an earlier case cannot count as nearby text.
    auto tree = std::make_shared<platform::fake::FakeAccessibility>();
    const auto pane = tree->add({});
    for (const auto& name : c.nearby) tree->add({.name = name}, pane);
    // A field without a caret (a value) that is no placeholder.
    tree->focus(tree->add({.value = "Draft reply to the team"}, pane));
    platform::set_accessibility(tree);
    // The debug output of the previous case is deleted, so the count of one or none below belongs
    // to this capture alone.
    std::filesystem::remove_all(profile_ / ".quillo");
    capture(c.process);
    EXPECT_EQ(debug_count_prefix("RICH_FALLBACK("), c.runs ? 1u : 0u) << c.name;
  }
}

TEST_F(CaptureTest, FallbackResultReplacesNearbyTextsOnlyWhenNotEmpty) {
  const auto pane = tree_->add({});
  tree_->add({.name = "Hi:"}, pane);
  const auto history = tree_->add({}, pane);
  // This node has text but no name, so the ordinary collection finds only "Hi:". That is thin
  // enough to start the fallback, which does read the text.
  tree_->add({.text = "Yesterday we agreed to ship on Friday."}, history);
  tree_->focus(tree_->add({.name = "Message"}, pane));
  log::Capture logs;
  DictationContext context = capture("slack");
  // The fallback's list takes the place of "Hi:" and is not added to it.
  EXPECT_EQ(context.nearby_texts, (Strings{"Yesterday we agreed to ship on Friday."}));
  EXPECT_EQ(logs.count("slack nearby context fallback succeeded (1 nearby)"), 1u);
  // "Yesterday" also has a capital but opens the sentence, so only "Friday" becomes a term.
  EXPECT_EQ(context.context_terms, (Strings{"Friday"}));

  // The second tree offers the fallback nothing to read. Its empty result must not wipe out the
  // "Hi:" already found.
  auto tree = std::make_shared<platform::fake::FakeAccessibility>();
  const auto bare = tree->add({});
  tree->add({.name = "Hi:"}, bare);
  tree->focus(tree->add({}, bare));
  platform::set_accessibility(tree);
  context = capture("slack");
  EXPECT_EQ(context.nearby_texts, (Strings{"Hi:"}));
}

TEST_F(CaptureTest, PromptTermsAddressesAndNearbyFilter) {
  const auto pane = tree_->add({});
  // "Cancel" is the one low-signal name here, which gives the 8 -> 7 in the log. Seven useful
  // names are more than the five that the prompt takes.
  const Strings names = {"Cancel",
                         "Ping ann@Example.org today",
                         "Second useful line",
                         "Third useful line",
                         "Fourth useful line",
                         "Fifth useful line",
                         "Sixth useful line",
                         "Seventh useful line"};
  for (const auto& name : names) tree_->add({.name = name}, pane);
  // The text is 30 characters long, so the caret stands right at its end.
  tree_->focus(tree_->add({.text = "Meeting in Berlin about GitHub", .caret = 30}, pane));
  std::string title;
  // 99 letters put the two bytes of the é at offsets 99 and 100. A cut after 100 bytes would split
  // it, so the title in the prompt ends after the 99th T.
  for (int i = 0; i < 99; ++i) title += 'T';
  title += "\xC3\xA9 and more";  // byte 100 falls inside the é
  log::Capture logs;
  const DictationContext context = capture("notepad", title);
  EXPECT_EQ(logs.count("Filtered low-signal Windows nearby context for 'notepad' (8 -> 7)"), 1u);
  EXPECT_EQ(context.nearby_texts.size(), 7u);
  // The prompt names only the first five nearby texts, while nearby_texts keeps all seven.
  EXPECT_EQ(context.prompt,
            "User is dictating in notepad, window: " + std::string(99, 'T') +
                ". Nearby text: Ping ann@Example.org today, Second useful line, Third useful line, "
                "Fourth useful line, Fifth useful line");
  // Line texts joined by spaces: a capital after the previous text is mid-sentence.
  EXPECT_EQ(context.context_terms, (Strings{"Berlin", "Git", "Hub", "GitHub", "Ping", "Example", "Second",
                                            "Third", "Fourth", "Fifth", "Sixth", "Seventh"}));
  // The address is stored in lower case, although the term "Example" taken from the same text
  // keeps its capital.
  EXPECT_EQ(context.email_addresses, (Strings{"ann@example.org"}));
  EXPECT_EQ(context.cursor.text_before_cursor, "Meeting in Berlin about GitHub");
  // With nothing after the caret the value is absent, not an empty string.
  EXPECT_EQ(context.cursor.text_after_cursor, std::nullopt);
  EXPECT_EQ(context.cursor.char_before_cursor, U'b');
  EXPECT_EQ(logs.count("Context extracted: 12 terms from 'notepad' (field: 30 chars, nearby: 7 elements)"),
            1u);
}

TEST_F(CaptureTest, CursorFacts) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t caret;
    bool field_empty;
    std::size_t tail_bytes;
  };
  // One "a", 499 two-byte characters and one "z" make 1,000 bytes. Each é starts at an odd offset,
  // so byte 700 is the second half of the one at 699.
  const std::string odd = "a" + [] {
    std::string s;
    for (int i = 0; i < 499; ++i) s += "\xC3\xA9";
    return s;
  }() + "z";  // 1,000 bytes; byte 700 falls inside an é
  // The tail is the last 300 bytes, or the whole text if it is shorter. In the odd text the cut at
  // 700 moves back to 699, which makes 301 bytes. With the caret at the start, 150 bytes still
  // count as an empty field and 250 do not.
  const Case cases[] = {
      {"150 bytes, caret at the start", std::string(150, 'x'), 0, true, 150},
      {"250 bytes, caret at the start", std::string(250, 'x'), 0, false, 250},
      {"1,000 bytes of ASCII", std::string(1000, 'x'), 500, false, 300},
      {"1,000 bytes, cut inside a character", odd, 10, false, 301},
  };
  for (const auto& c : cases) {
    auto tree = std::make_shared<platform::fake::FakeAccessibility>();
    tree->focus(tree->add({.text = c.text, .caret = c.caret}));
    platform::set_accessibility(tree);
    const DictationContext context = capture("notepad");
    EXPECT_EQ(context.cursor.cursor_field_empty, c.field_empty) << c.name;
    ASSERT_TRUE(context.cursor.field_tail) << c.name;
    EXPECT_EQ(context.cursor.field_tail->size(), c.tail_bytes) << c.name;
    // The size alone would not show which end was kept; this does.
    EXPECT_TRUE(c.text.ends_with(*context.cursor.field_tail)) << c.name;
  }

  // A caret past the end of the text: no text before or after it.
  auto tree = std::make_shared<platform::fake::FakeAccessibility>();
  // The string has four characters, but offset 4 lies past the end once the pair \r\n counts as a
  // single line break and the length is 3.
  tree->focus(tree->add({.text = "a\r\nb", .caret = 4}));
  platform::set_accessibility(tree);
  const DictationContext context = capture("notepad");
  EXPECT_EQ(context.cursor.text_before_cursor, std::nullopt);
  EXPECT_EQ(context.cursor.text_after_cursor, std::nullopt);
  EXPECT_EQ(context.cursor.char_before_cursor, std::nullopt);

  // A field showing only its placeholder is cleared and known to be empty, the caret at its
  // start wherever the control puts it; a cleared address bar stays unknown.
  for (const std::size_t caret : {0u, 14u}) {
    tree = std::make_shared<platform::fake::FakeAccessibility>();
    tree->focus(tree->add({.text = "Type a message", .caret = caret}));
    platform::set_accessibility(tree);
    const DictationContext cleared = capture("teams");
    EXPECT_EQ(cleared.cursor.field_tail, std::nullopt) << caret;
    EXPECT_TRUE(cleared.cursor.cursor_field_empty) << caret;
    EXPECT_TRUE(cleared.cursor.cursor_at_field_start) << caret;
  }
  tree = std::make_shared<platform::fake::FakeAccessibility>();
  tree->focus(tree->add({.class_name = "OmniboxViewViews", .text = "example.org/page", .caret = 0}));
  platform::set_accessibility(tree);
  const DictationContext address_bar = capture("chrome");
  // Unlike the placeholder, an address bar holds real text that was dropped, so calling it empty
  // would be wrong.
  EXPECT_FALSE(address_bar.cursor.cursor_field_empty);
  EXPECT_FALSE(address_bar.cursor.cursor_at_field_start);

  // A field whose application did not answer the read stays unknown: neither empty nor at its start.
  tree = std::make_shared<platform::fake::FakeAccessibility>();
  tree->fail_focused("the application did not answer");
  platform::set_accessibility(tree);
  const DictationContext unread = capture("target_app");
  EXPECT_EQ(unread.cursor.field_tail, std::nullopt);
  EXPECT_FALSE(unread.cursor.cursor_field_empty);
  EXPECT_FALSE(unread.cursor.cursor_at_field_start);
  // The flag is set even though the read failed, so it does not show that field values are
  // available.
  EXPECT_TRUE(unread.cursor.context_captured);
}

TEST_F(CaptureTest, WordValuesWinOverTheAccessibilityRead) {
  quillo::test::StandInPlan stand_in("capture-word");
  ::setenv("QUILLO_STAND_IN_PLAN",
           stand_in
               .write({{"stdout",
                        R"({"fieldValue":"Word text\nsecond line","selectedText":null,"hasSelection":false,)"
                        R"("cursorUtf16Offset":4,"cursorAtFieldStart":false})"}})
               .c_str(),
           1);
  platform::set_powershell_program(quillo::test::powershell_stand_in());
  // The tree offers different text, whose caret would give "uia" before the cursor. Each value
  // below therefore shows which source was used.
  tree_->focus(tree_->add({.text = "uia text", .caret = 3}));
  const DictationContext context = capture("winword", "Doc1 - Word");
  ::unsetenv("QUILLO_STAND_IN_PLAN");
  platform::set_powershell_program(quillo::build::powershell_program);
  // Offset 4 falls just after "Word". The text after it stops at the line break and loses its
  // leading space, while the tail keeps both lines.
  EXPECT_EQ(context.cursor.text_before_cursor, "Word");
  EXPECT_EQ(context.cursor.text_after_cursor, "text");
  EXPECT_EQ(context.cursor.field_tail, "Word text\nsecond line");
  EXPECT_EQ(context.prompt, "User is dictating in winword, window: Doc1 - Word");
}

// An accessibility backend whose first call waits until another task of the run time has run.
class WaitingAccessibility final : public platform::Accessibility {
 public:
  explicit WaitingAccessibility(std::shared_ptr<platform::Accessibility> inner) : inner_(std::move(inner)) {}
  // Waiting on the condition variable frees the mutex, so other_task_ran() can get in. wait_for
  // returns the predicate's value, so a timeout stores false and the capture goes on: the test
  // then fails after 20 s and does not hang. Later calls find the flag set and pass at once.
  platform::AxResult<std::unique_ptr<platform::Automation>> create_automation(bool initialize) override {
    std::unique_lock lock(mutex_);
    released_ = changed_.wait_for(lock, std::chrono::seconds(20), [&] { return other_task_ran_; });
    return inner_->create_automation(initialize);
  }
  void other_task_ran() {
    std::lock_guard lock(mutex_);
    other_task_ran_ = true;
    changed_.notify_all();
  }
  // Takes the lock because the flag is written on the thread that runs the capture, while the test
  // reads it from its own.
  bool released() {
    std::lock_guard lock(mutex_);
    return released_;
  }

 private:
  std::shared_ptr<platform::Accessibility> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool other_task_ran_ = false;
  bool released_ = false;
};

runtime::Task<void> mark_ran(std::shared_ptr<WaitingAccessibility> backend) {
  // The short sleep suspends the task, which then needs a worker again to finish. That makes it
  // likely to finish while the capture is already waiting, so a blocked worker would be noticed.
  co_await runtime::sleep_for(std::chrono::milliseconds(1));
  backend->other_task_ran();
}

TEST_F(CaptureTest, RunsOffTheRunTimeWorkers) {
  tree_->focus(tree_->add({.text = "hello there", .caret = 5}));
  auto waiting = std::make_shared<WaitingAccessibility>(tree_);
  platform::set_accessibility(waiting);
  // One worker: a capture that blocked it would keep the other task from ever running.
  runtime::Runtime rt(runtime::Runtime::Options{.threads = 1});
  rt.spawn(mark_ran(waiting));
  const DictationContext context =
      rt.block_on(gather_context_in_background({.process_name = "notepad", .window_title = "Notes"}));
  // True only if the other task ran within the wait, which means that the capture did not occupy
  // the single worker.
  EXPECT_TRUE(waiting->released());
  EXPECT_EQ(context.cursor.text_before_cursor, "hello");
  EXPECT_EQ(context.cursor.text_after_cursor, "there");
}

}  // namespace
}  // namespace quillo::context
