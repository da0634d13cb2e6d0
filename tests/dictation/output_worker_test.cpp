/*
 * Runs dictation output jobs on fakes and checks what lands on the clipboard, what the caller is
 * told, which events go out and what is remembered for the next job. Most tests build a request,
 * hand it to process_inject_job through run(), and read the answer together with the fake
 * clipboard's log and emitted_. The remembered last paste in state_ links one job to the next: it
 * helps decide whether a leading space is added, so tests seed or clear it before a job. One test
 * instead spawns the real worker task with a process-wide injector, and the last calls
 * paste_last_dictation directly.
 */
#include "dictation/output_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "dictation/paste_last.hpp"
#include "dictation/shell_fixture.hpp"
#include "log/log.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_foreground.hpp"
#include "platform/fake/fake_keys.hpp"
#include "platform/fake/manual_clock.hpp"
#include "support/dictation_fixture.hpp"

namespace quillo::dictation {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeClipboard;

class OutputWorkerTest : public test::ShellFixtureTest {
 protected:
  // The injector is built from references to the clipboard, keys and clock below. Members are
  // initialised in declaration order, so those three have to stay declared ahead of it.
  OutputWorkerTest() : ShellFixtureTest(false) {}

  // Runs one job; gives its answer (none when the job dropped it).
  std::optional<InjectionAck> run(InjectionRequest request) {
    // The job runs to its end inside process_inject_job, so try_take can read the answer at once
    // without waiting. The sending half moves into the request; if the job lets it go unsent, the
    // result is an empty optional rather than a failed ack.
    auto [ack, answer] = runtime::oneshot<InjectionAck>();
    request.ack.emplace(std::move(ack));
    process_inject_job(services(), std::move(request));
    return answer.try_take();
  }
  static InjectionRequest request(std::string text, std::string process = "notepad") {
    InjectionRequest r;
    r.text = std::move(text);
    r.target_process_name = std::move(process);
    // SkipsAndWhatTheyLeave relies on this id: it marks "s1" as the aborted session to stop the
    // job.
    r.session_id = "s1";
    return r;
  }
  // The texts written to the clipboard by pastes, in order (restores happen 1.2 s later on the
  // manual clock, which these tests never reach).
  std::vector<std::string> pasted() {
    std::vector<std::string> out;
    for (const auto& a : clipboard_.accesses()) {
      // Reads and failed writes are also in the access log. Filtering them out means that a failed
      // store leaves pasted().back() at the previous text, and that an empty list proves nothing
      // was stored.
      if (a.kind == FakeClipboard::Access::Kind::write && a.outcome == FakeClipboard::Access::Outcome::ok) {
        out.push_back(a.text);
      }
    }
    return out;
  }
  // Fakes an earlier paste by writing both records the spacing rules depend on: when and where it
  // happened, and how its text ended. The process name is copied into the first record and moved
  // into the second, so the two lines can't be swapped as they stand.
  void previous_paste(std::string tail, std::string process, runtime::Duration ago) {
    quillo::test::dictation_fixture(*state_).last_injection.set(std::pair(process, runtime::now() - ago));
    quillo::test::dictation_fixture(*state_).last_injected_text.set(
        std::pair(std::move(tail), std::move(process)));
  }

  FakeClipboard clipboard_;
  platform::fake::FakeKeySimulator keys_;
  platform::fake::ManualClock clock_;
  injection::Injector injector_{clipboard_, keys_, clock_};
  std::vector<std::pair<std::string, std::string>> emitted_;
  // Bundles the fixture's state and injector with an emitter that stores each event as its name
  // and compact JSON text. The emitter captures this, so the services must not outlive the
  // fixture.
  OutputServices services() {
    return {*state_, injector_, [this](std::string_view e, const json::OrderedJson& p) {
              emitted_.emplace_back(std::string(e), json::dump_compact(p));
            }};
  }
};

// A clipboard whose first read throws, as a poisoned lock would inside a job.
class ThrowingOnceClipboard final : public platform::Clipboard {
 public:
  std::expected<std::optional<std::string>, platform::ClipboardError> get_text() override {
    // exchange returns the old value, so the first read sees false and throws while later ones see
    // true and go through to the inner clipboard. Setting and testing in one step keeps it to a
    // single throw even if reads overlap.
    if (!thrown_.exchange(true)) throw std::runtime_error("poisoned");
    return inner_.get_text();
  }
  std::expected<void, platform::ClipboardError> set_text(std::string_view text) override {
    return inner_.set_text(text);
  }
  std::expected<void, platform::ClipboardError> clear() override { return inner_.clear(); }
  std::uint64_t sequence_number() override { return inner_.sequence_number(); }

 private:
  std::atomic<bool> thrown_{false};
  FakeClipboard inner_;
};

TEST(NeedsSpaceAfter, ExactlyTheOpeningAndBlankCharacters) {
  // No space follows blanks, opening brackets, straight quotes, hyphen, slash, the en and em
  // dashes, or the opening curly quotes.
  for (char32_t c : {U'\t', U'\n', U'\r', U' ', U'"', U'\'', U'(', U'-', U'/', U'[', U'{', U'\u2013',
                     U'\u2014', U'\u2018', U'\u201C'}) {
    // The cast prints the code point as a number, since streaming a char32_t to a narrow stream is
    // deleted in C++20.
    EXPECT_FALSE(needs_space_after(c)) << static_cast<std::uint32_t>(c);
  }
  // Closing marks ask for a space, and so do the no-break space, the ideographic space and the
  // vertical tab: the set of blanks is a short fixed list, not Unicode white space.
  for (char32_t c : {U'a', U'9', U'.', U')', U']', U'}', U'\u00A0', U'\u3000', U'\u2019', U'\u201D', U'\v'}) {
    EXPECT_TRUE(needs_space_after(c)) << static_cast<std::uint32_t>(c);
  }
}

// The first rule that applies decides: empty field, selection, character before the cursor, field
// tail, recent paste, field start, and at last a space for ordinary programs but none for
// terminals. Without a captured context there is no space at all. Rows set facts that pull in
// opposite directions to pin this order; for example, a tail of "x." asks for a space, but the "("
// before the cursor wins.
TEST_F(OutputWorkerTest, LeadingSpaceRulesInOrder) {
  struct Case {
    const char* name;
    context::CursorContext cursor;
    const char* process;
    std::optional<std::pair<std::string, runtime::Duration>> previous;  // tail, how long ago
    bool space;
  };
  // Marks the context as really read. The last row leaves this out, and gets no space despite a
  // paste ending in a letter 1 s earlier.
  const auto captured = [](context::CursorContext c) {
    c.context_captured = true;
    return c;
  };
  // The recent-paste window depends on the program: in notepad 5 s counts and 13 s doesn't, while
  // in cmd 29 s counts and 31 s doesn't. Past the window the old tail is ignored: "hello (" after
  // 13 s still gives a space, because the default for an ordinary program applies.
  const Case cases[] = {
      {"empty field wins over everything",
       captured({.field_tail = "end.", .char_before_cursor = U'.', .cursor_field_empty = true}), "notepad",
       std::nullopt, false},
      {"a selection", captured({.char_before_cursor = U'.', .has_selection = true}), "notepad", std::nullopt,
       false},
      {"character before: an opening parenthesis", captured({.field_tail = "x.", .char_before_cursor = U'('}),
       "notepad", std::nullopt, false},
      {"character before: a full stop", captured({.char_before_cursor = U'.'}), "notepad", std::nullopt,
       true},
      {"character before: a line break", captured({.char_before_cursor = U'\n'}), "notepad", std::nullopt,
       false},
      {"character before: in a terminal too", captured({.char_before_cursor = U'x'}), "cmd", std::nullopt,
       true},
      {"field tail: blanks skipped, ends in a parenthesis", captured({.field_tail = "Hello (\u3000 \n"}),
       "notepad", std::nullopt, false},
      {"field tail: ending in a word", captured({.field_tail = "Hello \t"}), "notepad", std::nullopt, true},
      {"field tail: blank falls through to the field start",
       captured({.field_tail = " \n", .cursor_at_field_start = true}), "notepad", std::nullopt, false},
      {"field tail: not for a terminal", captured({.field_tail = "dir"}), "cmd", std::nullopt, false},
      {"recent paste: 5 s after one ending in a letter", captured({.cursor_at_field_start = true}), "notepad",
       std::pair(std::string("hello"), 5s), true},
      {"recent paste: ending in a dash", captured({}), "notepad", std::pair(std::string("well -"), 5s),
       false},
      {"no recent paste: 13 s later, at the field start", captured({.cursor_at_field_start = true}),
       "notepad", std::pair(std::string("hello"), 13s), false},
      {"no recent paste: 13 s later, not at the start", captured({}), "notepad",
       std::pair(std::string("hello ("), 13s), true},
      {"recent paste: cmd within 30 s", captured({}), "cmd", std::pair(std::string("ls"), 29s), true},
      {"no recent paste: never a space in cmd", captured({}), "cmd", std::pair(std::string("ls"), 31s),
       false},
      {"context off never gives one", {}, "notepad", std::pair(std::string("hello"), 1s), false},
  };
  for (const auto& c : cases) {
    // Each successful row is itself remembered as a paste, so without this reset the next row in
    // the same program would see a recent "hi" and join it.
    quillo::test::dictation_fixture(*state_).last_injection.set(std::nullopt);
    quillo::test::dictation_fixture(*state_).last_injected_text.set(std::nullopt);
    // The seeded paste carries the row's own process name, because a paste into another program
    // doesn't count. That mismatch is checked after the loop.
    if (c.previous) previous_paste(c.previous->first, c.process, c.previous->second);
    auto r = request("hi", c.process);
    r.cursor = c.cursor;
    log::Capture capture;
    const auto ack = run(std::move(r));
    ASSERT_TRUE(ack.has_value()) << c.name;
    EXPECT_TRUE(ack->success) << c.name;
    EXPECT_EQ(pasted().back(), c.space ? " hi" : "hi") << c.name;
    EXPECT_EQ(capture.count(fmt::format("Spacing: needs_space={}, process={}", c.space, c.process)), 1u)
        << c.name;
  }
  // Another process's last paste never joins.
  previous_paste("hello", "word", 1s);
  auto r = request("hi");
  // The field start makes the result telling: a joined "hello" would give " hi", whereas away from
  // the start the default would add a space anyway.
  r.cursor = captured({.cursor_at_field_start = true});
  run(std::move(r));
  EXPECT_EQ(pasted().back(), "hi");
}

// The terminal emulators of this desktop, known by their process names, are terminals as the
// Windows consoles are: no space from the unread field (nothing before a fresh prompt), and a
// dictation joins the previous one for 30 s.
TEST_F(OutputWorkerTest, LinuxTerminalEmulatorsAreTerminals) {
  struct Case {
    const char* process;
    context::CursorContext cursor;
    std::optional<std::pair<std::string, runtime::Duration>> previous;  // tail, how long ago
    bool space;
  };
  context::CursorContext captured;
  captured.context_captured = true;
  context::CursorContext with_tail = captured;
  // The tail ends in a letter, which would bring a space in an ordinary program. A terminal's tail
  // is not consulted, so the expected text stays without one.
  with_tail.field_tail = "user@host:~$ ls";
  // Within 30 s the remembered ending decides: "world" and the full stop of "services." give a
  // space, the open quote of the git command doesn't. At 31 s the paste is too old and the
  // terminal default of no space returns.
  const Case cases[] = {
      {"xterm", captured, std::nullopt, false},
      {"xfce4-terminal", captured, std::nullopt, false},
      {"gnome-terminal-server", captured, std::nullopt, false},
      {"konsole", captured, std::nullopt, false},
      {"urxvt", captured, std::nullopt, false},
      {"xterm", with_tail, std::nullopt, false},
      {"xterm", captured, std::pair(std::string("Hello world"), 20s), true},
      {"xfce4-terminal", captured, std::pair(std::string("Hello from the development services."), 29s), true},
      {"xfce4-terminal", captured, std::pair(std::string("git commit -m \""), 5s), false},
      {"xterm", captured, std::pair(std::string("Hello world"), 31s), false},
      // an ordinary application with the same facts, for contrast
      {"mousepad", captured, std::nullopt, true},
  };
  for (const auto& c : cases) {
    const std::string name =
        fmt::format("{} after {}", c.process, c.previous ? c.previous->first : "nothing");
    quillo::test::dictation_fixture(*state_).last_injection.set(std::nullopt);
    quillo::test::dictation_fixture(*state_).last_injected_text.set(std::nullopt);
    if (c.previous) previous_paste(c.previous->first, c.process, c.previous->second);
    auto r = request("hi", c.process);
    r.cursor = c.cursor;
    const auto ack = run(std::move(r));
    ASSERT_TRUE(ack && ack->success) << name;
    EXPECT_EQ(pasted().back(), c.space ? " hi" : "hi") << name;
  }
}

TEST_F(OutputWorkerTest, SkipsAndWhatTheyLeave) {
  previous_paste("hello", "notepad", 1s);
  EXPECT_EQ(run(request("")), (InjectionAck{"empty text", 0, false}));
  // This matches the request's own session id. The next step sets a different id, so that the
  // second "aborted" answer can come from the abort_requested flag alone.
  quillo::test::dictation_fixture(*state_).aborted_session_id.set("s1");
  EXPECT_EQ(run(request("x")), (InjectionAck{"aborted", 0, false}));
  quillo::test::dictation_fixture(*state_).aborted_session_id.set("other");
  quillo::test::dictation_fixture(*state_).abort_requested = true;
  EXPECT_EQ(run(request("x")), (InjectionAck{"aborted", 0, false}));
  EXPECT_TRUE(state_->dictation.last_injection().has_value());  // untouched by the skips above
  // The flag has to be lowered again, or the jobs below would stop at the abort check and never
  // reach the trimming.
  quillo::test::dictation_fixture(*state_).abort_requested = false;

  log::Capture capture;
  // Blanks pass the first empty check and are found empty after trimming, later in the job. By
  // then the spacing decision has been logged and the remembered paste cleared, which is how this
  // skip differs from the earlier ones.
  EXPECT_EQ(run(request("   ")), (InjectionAck{"empty after trim", 0, false}));
  EXPECT_FALSE(state_->dictation.last_injection().has_value());
  EXPECT_EQ(capture.count_containing("Spacing: "), 1u);
  EXPECT_TRUE(pasted().empty());
  EXPECT_TRUE(emitted_.empty());

  // Only U+0020 is trimmed; the inner space, tabs and line breaks stay.
  run(request("  a b\t\n "));
  EXPECT_EQ(pasted().back(), "a b\t\n");
}

TEST_F(OutputWorkerTest, SuccessReportsLatencyAndRemembersTheTail) {
  const auto now = runtime::now();
  // The text is 10 + 2 + 49 = 61 bytes, so 50 bytes from the end is offset 11, the second byte of
  // the accented letter at offsets 10 and 11. The remembered tail therefore begins at offset 10
  // and holds 51 bytes.
  auto r = request(std::string(10, 'x') + "\u00e9" + std::string(49, 'y'));  // 61 bytes
  // The four moments give the expected figures by subtraction: 500 - 400 = 100 ms from stop to
  // force-endpoint, 400 - 100 = 300 ms to the final text, and 100 - 90 = 10 ms of pipeline.
  r.stopped_at = now - 500ms;
  r.force_endpoint_at = now - 400ms;
  r.final_at = now - 100ms;
  r.handoff_at = now - 90ms;
  log::Capture capture;
  const auto ack = run(std::move(r));
  ASSERT_TRUE(ack && ack->success && !ack->error);
  ASSERT_EQ(emitted_.size(), 1u);
  EXPECT_EQ(emitted_[0].first, "session-latency");
  const auto latency = json::parse_strict(emitted_[0].second).value();
  EXPECT_EQ(latency["stopToFeMs"], 100);
  EXPECT_EQ(latency["feToFinalMs"], 300);
  EXPECT_EQ(latency["pipelineMs"], 10);
  EXPECT_EQ(latency["injectDurationMs"], ack->inject_duration_ms);
  // The total runs on past the moment taken at the top of the test, so just its lower bound is
  // fixed.
  EXPECT_GE(latency["totalMs"].get<std::uint64_t>(), 500u);
  EXPECT_EQ(capture.count("session-latency: " + emitted_[0].second), 1u);
  // 50 bytes back lands inside the two-byte character: the tail starts at it.
  EXPECT_EQ(state_->dictation.last_injected_text(),
            std::pair("\u00e9" + std::string(49, 'y'), std::string("notepad")));
  EXPECT_EQ(state_->dictation.last_injection()->first, "notepad");

  // A stop without a force-endpoint moment: the two figures that need it are null.
  emitted_.clear();
  auto late = request("ok");
  late.stopped_at = runtime::now();
  run(std::move(late));
  const auto second = json::parse_strict(emitted_.at(0).second).value();
  EXPECT_TRUE(second["stopToFeMs"].is_null());
  EXPECT_TRUE(second["feToFinalMs"].is_null());
  // The pipeline figure is null for a different reason: this request has neither final_at nor
  // handoff_at.
  EXPECT_TRUE(second["pipelineMs"].is_null());
  EXPECT_TRUE(second["totalMs"].is_number());
  // A text shorter than 50 bytes is remembered whole.
  EXPECT_EQ(state_->dictation.last_injected_text()->first, "ok");
}

// The answer names the keys that pasted, for the session's record: the focused window decides.
TEST_F(OutputWorkerTest, TheAnswerNamesTheKeysThatPasted) {
  auto window = std::make_shared<platform::fake::FakeForegroundWindow>();
  // A second clipboard, apart from clipboard_; what is written to it doesn't show up in pasted().
  auto primary = std::make_shared<FakeClipboard>();
  injector_.set_paste_target(window, primary);
  const std::pair<std::vector<std::string>, std::string> rows[] = {
      {{"xterm", "XTerm"}, "Shift+Insert"},
      {{"kitty", "kitty"}, "Ctrl+Shift+V"},
      {{"target_app", "Target_app"}, "Ctrl+V"},
  };
  for (const auto& [classes, keys] : rows) {
    platform::ForegroundInfo info;
    info.window_classes = classes;
    window->set_current(info);
    const auto ack = run(request("hello"));
    ASSERT_TRUE(ack && ack->success) << keys;
    EXPECT_EQ(ack->paste_keys, keys) << classes.back();
  }

  // Nothing pasted, no keys: a failed paste and the skips.
  clipboard_.fail_stores(true);
  const auto failed = run(request("hello"));
  ASSERT_TRUE(failed && !failed->success);
  EXPECT_EQ(failed->paste_keys, std::nullopt);
  clipboard_.fail_stores(false);
  EXPECT_EQ(run(request("   ")), (InjectionAck{"empty after trim", 0, false}));
}

TEST_F(OutputWorkerTest, AFailingPasteIsReportedAndJoinsNothing) {
  // Seeds a paste that the next text could join, so that the empty record checked further down
  // shows that a failure also clears what was remembered before it.
  previous_paste("hello", "notepad", 1s);
  clipboard_.fail_stores(true);
  log::Capture capture;
  auto r = request("hi");
  r.cursor.context_captured = true;
  const auto ack = run(std::move(r));
  ASSERT_TRUE(ack.has_value());
  EXPECT_FALSE(ack->success);
  ASSERT_TRUE(ack->error.has_value());
  EXPECT_TRUE(ack->error->starts_with("Failed to set clipboard: ")) << *ack->error;
  ASSERT_EQ(emitted_.size(), 1u);
  // One error text travels three ways: bare in the answer, with a prefix in the event, and with
  // another prefix in the log. The event's payload is a plain JSON string, quotes included, not an
  // object.
  EXPECT_EQ(emitted_[0],
            (std::pair<std::string, std::string>(
                "dictation-error",
                json::dump_compact(json::OrderedJson("Text injection failed: " + *ack->error)))));
  EXPECT_TRUE(capture.contains(log::Level::error, "Inject failed: " + *ack->error));
  EXPECT_FALSE(state_->dictation.last_injection().has_value());

  // The failed paste is not remembered, so the next dictation at the field start gets no space.
  clipboard_.fail_stores(false);
  auto next = request("again");
  // Had the earlier "hello" survived, its last letter would have made this " again"; with no
  // recent paste, the field start rule decides.
  next.cursor = {.cursor_at_field_start = true, .context_captured = true};
  run(std::move(next));
  EXPECT_EQ(pasted().back(), "again");
}

TEST_F(OutputWorkerTest, TheWorkerLoopOutlivesAThrowingJob) {
  // The injector keeps a reference to this local clipboard, so the global injector is cleared at
  // the end of the test, before the clipboard goes out of scope.
  ThrowingOnceClipboard clipboard;
  // The worker task is given the app and not an OutputServices, so the test's injector reaches it
  // through this global, set before the task starts.
  injection::set_injector(std::make_shared<injection::Injector>(clipboard, keys_, clock_));
  auto [sender, receiver] = runtime::channel<InjectionRequest>(4);
  auto worker = rt_->spawn(dictation_output_task(app(), std::move(receiver)));
  log::Capture capture;
  std::vector<runtime::OneshotReceiver<InjectionAck>> answers;
  for (const char* text : {"one", "two"}) {
    auto [ack, answer] = runtime::oneshot<InjectionAck>();
    auto r = request(text);
    r.ack.emplace(std::move(ack));
    // The channel holds 4 requests, so both fit without waiting even if the worker hasn't taken
    // the first.
    ASSERT_TRUE(sender.try_send(std::move(r)));
    answers.push_back(std::move(answer));
  }
  const auto first = rt_->block_on(runtime::timeout(5s, answers[0].wait()));
  // There are two layers here: the outer value is missing on a timeout, the inner one when the
  // sender was dropped. The throwing job must give a present outer and an empty inner value.
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());  // dropped unsent
  const auto second = rt_->block_on(runtime::timeout(5s, answers[1].wait()));
  ASSERT_TRUE(second && second->has_value());
  EXPECT_TRUE((*second)->success);
  // The worker emits through the app, so its events are looked up in the shell fixture, not in
  // emitted_. The one event belongs to the second job.
  EXPECT_EQ(events_named("session-latency").size(), 1u);
  EXPECT_EQ(capture.count_containing("process_inject_job panicked: "), 1u);
  // Closing the channel lets the worker's loop finish; waiting on it first would hang.
  sender.close();
  EXPECT_TRUE(worker.wait().has_value());
  injection::set_injector(nullptr);
}

TEST_F(OutputWorkerTest, PasteLastDictation) {
  EXPECT_EQ(paste_last_dictation(*state_, injector_),
            std::unexpected(std::string("No previous dictation or command result to paste")));
  EXPECT_TRUE(pasted().empty());
  // The outer blanks must reach the clipboard as they are: this path pastes the stored result
  // without the trimming that process_inject_job does.
  quillo::test::dictation_fixture(*state_).last_result.set("  x ");
  EXPECT_TRUE(paste_last_dictation(*state_, injector_).has_value());
  EXPECT_EQ(pasted().back(), "  x ");
  clipboard_.fail_stores(true);
  const auto failed = paste_last_dictation(*state_, injector_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Failed to set clipboard: "));
  EXPECT_EQ(state_->dictation.last_result(), "  x ");
  // A failed paste keeps the text for the next try.
  clipboard_.fail_stores(false);
  EXPECT_TRUE(paste_last_dictation(*state_, injector_).has_value());
  EXPECT_EQ(pasted().back(), "  x ");
}

}  // namespace
}  // namespace quillo::dictation
