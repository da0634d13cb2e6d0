/*
 * Feeds spoken turns to the final-text handling and checks three results side by side: the
 * accumulated text, the JSON payloads sent out and the keys simulated. `Dictation` bundles one
 * session with fakes around it, and its `turn` supplies the time of each turn itself, so limits
 * can be tested to the millisecond without waiting. Case styles, capitals and list numbers carry
 * over from turn to turn, so the order of turns matters and each scenario starts a new session.
 * Further tests call the undo, append, vocabulary and snippet functions directly, and a seeded
 * random run checks only validity and the list limit.
 */
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dictation/final_text.hpp"
#include "dictation/user_data_passes.hpp"
#include "log/log.hpp"
#include "platform/fake/fake_keys.hpp"
#include "text/text.hpp"

namespace quillo::dictation {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeKeySimulator;
using platform::fake::key_down;
using platform::fake::key_up;

// Key codes for reading the recorded events of the undo test; shift stands for a modifier the user
// is still holding.
constexpr platform::VirtualKey ctrl = 0x11, shift = 0x10, z_key = 0x5A;

// One dictation: the final text, its state, the emitted payloads and simulated keys.
struct Dictation {
  FinalText final_text;
  FinalTextState state;
  // Starts with an empty vocabulary, so text passes uncorrected unless a test sets terms.
  app::AccountSession account{formatting::new_vocabulary({})};
  // Shared with `services`, so a test can hold keys or script failures before a turn and read the
  // events afterwards.
  std::shared_ptr<FakeKeySimulator> keys = std::make_shared<FakeKeySimulator>();
  std::vector<std::string> payloads;  // compact JSON
  // Holds `this`, the address of `account` and a copy of `keys`. It must stay declared after those
  // members, because members are initialised in declaration order, and a `Dictation` must not be
  // copied or moved, or the callback and pointer would still refer to the old object.
  FinalTextServices services{
      .emit_transcript_final =
          [this](const json::OrderedJson& p) { payloads.push_back(json::dump_compact(p)); },
      .account = &account,
      .keys = keys,
  };
  // A base away from the clock's zero, so a turn at 0 ms still has a time well after a default
  // time point.
  const runtime::TimePoint start = runtime::TimePoint{} + 1000s;

  // `at` counts from `start`, not from the previous turn: turns at 0 and 400 are 400 ms apart, and
  // so are turns at 1000 and 1400.
  void turn(std::string_view text, std::chrono::milliseconds at, std::string_view language = "en",
            std::optional<std::string> turn_language = std::nullopt) {
    handle_final_transcript(services, text, language, turn_language, final_text, state, start + at);
  }
  std::string text() const { return final_text.get(); }
};

// Plain text is sent as a JSON string, while commands that insert something are sent as an object
// with a type.
TEST(HandleFinalTranscript, TurnsGiveTextAndPayloads) {
  struct Turn {
    const char* text;
    int at_ms;
  };
  struct Case {
    const char* name;
    std::vector<Turn> turns;
    // The whole text after the last turn. It can differ from the payloads joined together:
    // "Hello." is sent with its full stop, but when "and then" follows, the text becomes "Hello
    // and then". Spaces between segments are likewise only in the text.
    const char* expected;
    std::vector<std::string> payloads;
  };
  // In a raw string `\n` is a backslash and an n, which is how the compact JSON writes a line
  // break; the expected texts below use a real one.
  const std::string nl = R"({"text":"\n","type":"newline"})";
  // Several rows sit on either side of a time limit. "New line" 399 ms after an append is text, at
  // 400 ms it is a break; a waiting case style still applies at 2999 ms and has expired at 3000.
  // The parts of a split turn share one time, so in "Dear Sam. New line. Thanks." the command
  // comes 0 ms after an append and stays text, while at the start of a turn 1000 ms later it
  // works. "Caps on" takes effect even inside a split turn.
  const Case cases[] = {
      {"no command, no split", {{"Hello there.", 0}}, "Hello there.", {R"("Hello there.")"}},
      {"split around a command",
       {{"Hello world. Caps on. Good morning.", 0}},
       "Hello world GOOD MORNING",
       {R"("Hello world")", R"("GOOD MORNING")"}},
      {"a decimal point stops the split",
       {{"It costs 3.5 dollars. Caps on.", 0}},
       "It costs 3.5 dollars. Caps on.",
       {R"("It costs 3.5 dollars. Caps on.")"}},
      {"new line right after an append is text",
       {{"Dear Sam. New line. Thanks.", 0}},
       "Dear Sam New line Thanks",
       {R"("Dear Sam")", R"("New line")", R"("Thanks")"}},
      {"new line at the start of a split turn",
       {{"Hello", 0}, {"New line. Dear Sam.", 1000}},
       "Hello\nDear Sam",
       {R"("Hello")", nl, R"("Dear Sam")"}},
      {"a new line within 400 ms is text",
       {{"Hello", 0}, {"New line", 399}},
       "Hello New line",
       {R"("Hello")", R"("New line")"}},
      {"a new line 400 ms later is a line break",
       {{"Hello", 0}, {"New line", 400}, {"world", 2000}},
       "Hello\nworld",
       {R"("Hello")", nl, R"("world")"}},
      {"numbered items",
       {{"Number three", 0}, {"Next number", 1000}},
       "3. \n4. ",
       {R"({"text":"3. ","type":"list"})", R"({"text":"4. ","type":"list"})"}},
      {"a new paragraph restarts the numbers",
       {{"Number three", 0}, {"New paragraph", 1000}, {"next number", 2000}},
       "3. \n\n1. ",
       {R"({"text":"3. ","type":"list"})", R"({"text":"\n\n","type":"newline"})",
        R"({"text":"1. ","type":"list"})"}},
      {"bullet",
       {{"Bullet point", 0}, {"milk", 1000}},
       "- milk",
       {R"({"text":"- ","type":"list"})", R"("milk")"}},
      {"bullet after text",
       {{"Shopping", 0}, {"next item", 1000}},
       "Shopping\n- ",
       {R"("Shopping")", R"({"text":"- ","type":"list"})"}},
      {"punctuation attaches",
       {{"Hello", 0}, {"Comma", 1000}, {"world", 2000}, {"Exclamation point!", 3000}},
       "Hello, world!",
       {R"("Hello")", R"({"text":",","type":"punctuation"})", R"("world")",
        R"({"text":"!","type":"punctuation"})"}},
      {"symbols go in as they are; the next text is spaced",
       {{"f", 0}, {"open paren", 1000}, {"x", 2000}},
       "f( x",
       {R"("f")", R"({"text":"(","type":"symbol"})", R"("x")"}},
      {"leading case style", {{"Camel case user id.", 0}}, "userId", {R"("userId")"}},
      {"leading case style keeps a longer suffix",
       {{"Snake case my file name?", 0}},
       "my_file_name?",
       {R"("my_file_name?")"}},
      {"leading case style right after an append is text",
       {{"Hello", 0}, {"Camel case user id", 100}},
       "Hello Camel case user id",
       {R"("Hello")", R"("Camel case user id")"}},
      {"pending case style within 3 s",
       {{"Camel case.", 0}, {"user name", 2999}},
       "userName",
       {R"("userName")"}},
      {"pending case style expires",
       {{"Camel case.", 0}, {"user name", 3000}},
       "user name",
       {R"("user name")"}},
      {"pending case style is used once",
       {{"Camel case.", 0}, {"user name", 1000}, {"is set", 2000}},
       "userName is set",
       {R"("userName")", R"("is set")"}},
      {"a case style in a split turn waits for the next turn",
       {{"Hello. Kebab case. my file", 0}, {"next file", 1000}},
       "Hello my file next-file",
       {R"("Hello")", R"("my file")", R"("next-file")"}},
      {"title case",
       {{"Title case.", 0}, {"the quick fox", 1000}, {"jumps", 2000}},
       "The Quick Fox jumps",
       {R"("The Quick Fox")", R"("jumps")"}},
      {"capitals until caps off",
       {{"Caps on.", 0}, {"hello", 1000}, {"Caps off.", 2000}, {"there", 3000}},
       "HELLO there",
       {R"("HELLO")", R"("there")"}},
      {"sentence goes on in lower case",
       {{"Hello.", 0}, {"and then", 1000}},
       "Hello and then",
       {R"("Hello.")", R"("and then")"}},
      {"sentence goes on after an opening mark",
       {{"Hello.", 0}, {"(maybe) later", 1000}},
       "Hello (maybe) later",
       {R"("Hello.")", R"("(maybe) later")"}},
      {"a capital starts a new sentence",
       {{"Hello.", 0}, {"World", 1000}},
       "Hello. World",
       {R"("Hello.")", R"("World")"}},
      {"trailing dashes go, the space before them stays",
       {{"Hello world \u2014\u2013", 0}},
       "Hello world ",
       {R"("Hello world ")"}},
      {"undo leaves the text alone",
       {{"Hello", 0}, {"Undo that.", 1000}},
       "Hello",
       {R"("Hello")", R"({"text":"[undo]","type":"command"})"}},
  };
  for (const Case& c : cases) {
    // A new session for each row, so that capitals, a waiting case style or a list number cannot
    // leak into the next one.
    Dictation d;
    for (const Turn& t : c.turns) d.turn(t.text, std::chrono::milliseconds(t.at_ms));
    EXPECT_EQ(d.text(), c.expected) << c.name;
    EXPECT_EQ(d.payloads, c.payloads) << c.name;
  }
}

// 120 turns are more than the limit, so the last ones arrive with the number already at 99. The
// command is still accepted there, and both the state and the sent item stay at 99.
TEST(HandleFinalTranscript, NextNumberStopsAt99) {
  Dictation d;
  for (int i = 0; i < 120; ++i) d.turn("next number", std::chrono::milliseconds(i * 1000));
  EXPECT_EQ(d.state.list_number, 99);
  EXPECT_EQ(d.payloads.back(), R"({"text":"99. ","type":"list"})");
}

TEST(HandleFinalTranscript, UndoPressesCtrlZAroundHeldModifiers) {
  {
    Dictation d;
    d.keys->hold(shift);
    log::Capture capture;
    d.turn("Hello", 0ms);
    d.turn("Undo that.", 1000ms);
    // Shift goes up before Ctrl+Z, since many applications take Ctrl+Shift+Z as redo, and is
    // pressed again afterwards. The closing release means the simulated press does not stay down.
    const std::vector<FakeKeySimulator::Event> expected = {key_up(shift), key_down(ctrl), key_down(z_key),
                                                           key_up(z_key), key_up(ctrl),   key_down(shift),
                                                           key_up(shift)};
    EXPECT_EQ(d.keys->events(), expected);
    EXPECT_EQ(capture.count("UndoThat detected, simulating Cmd+Z / Ctrl+Z"), 1u);
    // Undo acts through the keys alone; the accumulated text keeps "Hello".
    EXPECT_EQ(d.text(), "Hello");
  }
  {  // inside a split turn: the keys, no payload
    Dictation d;
    log::Capture capture;
    d.turn("Hello. Scratch that.", 0ms);
    // No modifier is held here, so only Ctrl and Z go down and up: four events.
    EXPECT_EQ(d.keys->events().size(), 4u);
    EXPECT_EQ(capture.count("UndoThat detected in split, simulating Cmd+Z / Ctrl+Z"), 1u);
    EXPECT_EQ(d.payloads, std::vector<std::string>{R"("Hello")"});
  }
  {  // a key session that cannot open is logged and the dictation goes on
    Dictation d;
    // Fails the opening of the key session, before any key is sent. The `[undo]` payload is
    // expected all the same.
    d.keys->fail({FakeKeySimulator::Failure::Step::open, 0, 0, "no display"});
    log::Capture capture;
    d.turn("Undo that.", 0ms);
    d.turn("Hello", 1000ms);
    EXPECT_TRUE(
        capture.contains(log::Level::error, "Undo simulation failed: fake-keys init failed: no display"));
    EXPECT_EQ(d.payloads, (std::vector<std::string>{R"({"text":"[undo]","type":"command"})", R"("Hello")"}));
    EXPECT_EQ(d.text(), "Hello");
  }
  {  // a refused click still presses the released modifiers again
    // Calls `simulate_undo` directly, because the returned error is what is checked here; through
    // a turn it would only show in the log.
    FakeKeySimulator keys;
    keys.hold(shift);
    keys.fail({FakeKeySimulator::Failure::Step::click, 0, U'z', "refused"});
    EXPECT_EQ(simulate_undo(keys), std::unexpected(std::string("Key click failed: refused")));
    // The refused click leaves no Z event. Ctrl was already down by then, so it must still come
    // up, which happens after shift has been pressed again.
    const std::vector<FakeKeySimulator::Event> expected = {key_up(shift), key_down(ctrl), key_down(shift),
                                                           key_up(ctrl), key_up(shift)};
    EXPECT_EQ(keys.events(), expected);
  }
}

// The session language decides first, and the turn's own language counts only under "auto". So
// "auto" with "en" is corrected, "de" with "en" is not, and "auto" with no detected language is
// left alone.
TEST(AppendFinalSegment, EventIsCorrectedOnlyForEnglish) {
  struct Row {
    const char* language;
    std::optional<std::string> turn_language;
    bool corrected;
  };
  const Row rows[] = {
      {"en", std::nullopt, true},    {"auto", "en", true}, {"auto", "de", false},
      {"auto", std::nullopt, false}, {"de", "en", false},
  };
  for (const Row& row : rows) {
    Dictation d;
    d.account.set_vocabulary_terms({"Kubernetes"});
    // Skips command parsing and appends the segment directly, so only the correction of the
    // payload is under test.
    append_final_segment(d.services, "deploy to kubernetis", row.language, row.turn_language, d.final_text);
    EXPECT_EQ(d.text(), "deploy to kubernetis");  // the text itself is corrected later, as a whole
    EXPECT_EQ(d.payloads.at(0), row.corrected ? R"("deploy to Kubernetes")" : R"("deploy to kubernetis")")
        << row.language;
  }
}

TEST(UserDataPasses, LinesAndSortedCorrections) {
  EXPECT_EQ(vocabulary_pass(formatting::new_vocabulary({}), "zo e"),
            (std::pair<std::string, std::vector<std::string>>{"zo e", {}}));
  // Byte order: upper-case letters before lower-case ones, each term once.
  const formatting::Vocabulary vocabulary = formatting::new_vocabulary({"Zoe", "kubernetes", "API"});
  // "Zoey" becomes "Zoe", "kubernetties" becomes "kubernetes" and "ap i" becomes "API" on two
  // lines. The list names the vocabulary terms, not the misheard words, so the two "ap i" give one
  // entry. Line breaks, including the last, are kept.
  const auto [text, corrections] = vocabulary_pass(vocabulary, "Zoey and the ap i\nkubernetties\nap i\n");
  EXPECT_EQ(corrections, (std::vector<std::string>{"API", "Zoe", "kubernetes"}));
  EXPECT_EQ(text, "Zoe and the API\nkubernetes\nAPI\n");
  EXPECT_EQ(vocabulary_pass(vocabulary, "one\n\n").first, "one\n\n");

  formatting::SnippetSet snippets;
  EXPECT_EQ(snippet_pass(snippets, "my address"), (std::pair<std::string, bool>{"my address", false}));
  formatting::build_snippet_set(snippets, {formatting::Snippet{"myaddress", 2, "1 Main Street", true}});
  // The trigger is stored without a space yet matches the two spoken words; the flag tells whether
  // anything was replaced.
  EXPECT_EQ(snippet_pass(snippets, "send to my address"),
            (std::pair<std::string, bool>{"send to 1 Main Street", true}));
  // Matching stays within a line, so the same words across a line break are left as they are.
  EXPECT_EQ(snippet_pass(snippets, "send to my\naddress"),
            (std::pair<std::string, bool>{"send to my\naddress", false}));
}

TEST(HandleFinalTranscript, RandomTurnsStayValid) {
  // Command phrases are mixed with multi-byte letters, dashes and quotes, where changing case or
  // trimming could cut a character in half, and with pieces that are only blanks or punctuation.
  const std::vector<std::string> pieces = {"new line",
                                           "New paragraph.",
                                           "comma",
                                           "Period.",
                                           "open paren",
                                           "number ten",
                                           "next number",
                                           "bullet point",
                                           "caps on",
                                           "Caps off!",
                                           "title case",
                                           "camel case",
                                           "Snake case my file",
                                           "undo that",
                                           "straße",
                                           "ÉCOLE",
                                           "hello",
                                           "world.",
                                           "and then",
                                           "—",
                                           "– ",
                                           "...",
                                           "?! ",
                                           ". ",
                                           "3.5",
                                           "  ",
                                           "ß",
                                           "\u201Cquote\u201D",
                                           "a",
                                           "Number three.",
                                           "kebab case"};
  // A fixed seed, so a failing run can be repeated.
  std::mt19937 random(12345);
  for (int run = 0; run < 300; ++run) {
    Dictation d;
    std::chrono::milliseconds at{0};
    const int turns = 1 + static_cast<int>(random() % 12);
    for (int t = 0; t < turns; ++t) {
      std::string turn;
      const int n = 1 + static_cast<int>(random() % 5);
      // The ". " joins give the turn places to split, so commands also land in the middle of
      // turns.
      for (int i = 0; i < n; ++i) turn += pieces[random() % pieces.size()] + (random() % 2 ? " " : ". ");
      // Gaps of 0 to 3999 ms fall on both sides of the 400 ms and 3 s limits, and adding them up
      // keeps time from running backwards.
      at += std::chrono::milliseconds(random() % 4000);
      d.turn(turn, at);
      ASSERT_LE(d.state.list_number, 99);
    }
    // The exact text is not predicted; what must hold for any mix is valid UTF-8, in the text and
    // in each payload.
    ASSERT_TRUE(text::is_valid_utf8(d.text())) << d.text();
    for (const std::string& p : d.payloads) ASSERT_TRUE(text::is_valid_utf8(p));
  }
}

}  // namespace
}  // namespace quillo::dictation
