// The context text filters and the Scintilla range reader.
#include <gtest/gtest.h>

#include "context/context.hpp"
#include "platform/fake/fake_foreground.hpp"

namespace quillo::context {
namespace {

using Strings = std::vector<std::string>;

// The tests run tables of named cases through the text filters and then read byte ranges from a
// simulated Scintilla window. Most of the filters answer from their arguments alone, and several
// give different answers for the same text depending on the application name.
// push_nearby_candidate is different: it adds to a list and a set owned by the caller, so its
// result also depends on earlier calls with the same pair.
TEST(ContextFilters, PlaceholderText) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    bool placeholder;
  };
  // A known phrase counts when it is the whole text after trimming and ignoring case; one further
  // word, as in "type a message now", makes it real text. Absent, blank and two-letter texts count
  // as placeholders too.
  const Case cases[] = {
      {"absent", std::nullopt, true},
      {"two spaces", "  ", true},
      {"two letters", "ab", true},
      {"byte-order marks and spaces", " \xEF\xBB\xBF\xEF\xBB\xBF ", true},
      {"object replacement characters", "\xEF\xBF\xBC\xEF\xBF\xBC", true},
      {"phrase in mixed case with spaces", "  Type A Message  ", true},
      {"phrase and a further word", "type a message now", false},
      {"reply with the ellipsis character", "Reply\xE2\x80\xA6", true},
      {"reply with three full stops", "reply...", true},
      {"screen-reader notice over CR LF",
       "The editor is not accessible at this time. To enable screen reader optimized mode, use "
       "Shift+Alt+F1\r\n",
       true},
      {"real text", "Dear Ann,", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_placeholder_text(c.text), c.placeholder) << c.name;
}

TEST(ContextFilters, NearbyCandidates) {
  struct Case {
    const char* name;
    std::string app;
    std::string text;
    std::size_t limit;
    Strings kept;
  };
  // The string starts with 150 two-byte characters, so even offsets up to 300 are character
  // boundaries. A limit of 240 cuts cleanly after 120 characters, while 241 falls inside the next
  // one and moves back to 240.
  const std::string two_byte_300 = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "\xC3\xA9";
    return s + ". end";
  }();
  const Case cases[] = {
      {"label in any case", "slack", "BOLD", 240, {}},
      {"send now", "slack", "Send now", 240, {}},
      {"thread prefix", "slack", "reply to thread in x", 240, {}},
      {"five-word 19-byte text", "slack", "a bb cc dd eeeeeeeee", 240, {"a bb cc dd eeeeeeeee"}},
      {"24 bytes or more", "slack", "abcdefghijklmnopqrstuvwx", 240, {"abcdefghijklmnopqrstuvwx"}},
      {"short label outside the code editors", "slack", "ProjectAlpha", 240, {}},
      {"short mixed-case label for code", "code", "ProjectAlpha", 240, {"ProjectAlpha"}},
      {"short lower-case label for code", "code", "projectalpha", 240, {}},
      {"file name with an extension", "slack", "main.rs", 240, {"main.rs"}},
      {"white space collapsed",
       "slack",
       "  hello\r\n\tthere  you   are  my friend ",
       240,
       {"hello there you are my friend"}},
      {"under 4 bytes", "slack", " a. ", 240, {}},
      {"cut at 240", "slack", two_byte_300, 240, {two_byte_300.substr(0, 240)}},
      {"cut at 241 keeps 240", "slack", two_byte_300, 241, {two_byte_300.substr(0, 240)}},
  };
  for (const auto& c : cases) {
    // List and set are fresh for each case. The two cut cases produce the same 240 bytes, so a
    // shared set would make the second look like a repeat and drop it.
    Strings list;
    std::unordered_set<std::string> taken;
    push_nearby_candidate(c.app, c.text, list, taken, c.limit);
    EXPECT_EQ(list, c.kept) << c.name;
  }

  Strings list;
  std::unordered_set<std::string> taken;
  push_nearby_candidate("slack", "Hello there, Ann.", list, taken, 240);
  // The repeat differs in case alone, so it is refused through the shared set, and the spelling
  // that arrived first stays.
  push_nearby_candidate("slack", "HELLO THERE, ANN.", list, taken, 240);
  EXPECT_EQ(list, Strings{"Hello there, Ann."});
}

TEST(ContextFilters, CodeTextAndUsefulNearbyText) {
  struct Code {
    const char* name;
    std::string app;
    std::string text;
    bool code;
  };
  // Application and length are tested as well as shape: "settings.json" is code in an editor but
  // not in chrome, and "a.rs" is refused for being under 8 bytes despite its file ending.
  const Code codes[] = {
      {"file ending", "code", "settings.json", true},
      {"other application", "chrome", "settings.json", false},
      {"under 8 bytes", "cursor", "a.rs", false},
      {"path", "cursor", "src/lib/main", true},
      {"scope operator", "code", "std::vector", true},
      {"arrow with spaces", "code", "a -> b then", true},
      {"two punctuation characters", "code", "call(x) now", true},
      {"plain lower-case words", "code", "just some words", false},
      {"mixed case", "code", "hello World", true},
  };
  for (const auto& c : codes) EXPECT_EQ(looks_like_code_text(c.app, c.text), c.code) << c.name;

  struct Useful {
    const char* name;
    std::string app;
    std::string text;
    bool useful;
  };
  // Some notices are noise in particular browsers only: "No file chosen" is dropped for chrome but
  // kept for firefox. The longer file chooser text is dropped for firefox too, and a notice also
  // counts when it is part of a longer text.
  const Useful useful[] = {
      {"button in any case", "slack", "BACK", false},
      {"hyphens only", "slack", "-----", false},
      {"blank", "slack", "   ", false},
      {"two letters", "slack", "ok", false},
      {"notice in chrome", "chrome", "No file chosen", false},
      {"notice in firefox", "firefox", "No file chosen", true},
      {"notice inside a longer text in msedge", "msedge", "Energy Saver is on for this tab", false},
      {"file chooser everywhere", "firefox", "Choose files: No file chosen", false},
      {"a sentence", "chrome", "Lunch at noon?", true},
  };
  for (const auto& c : useful) EXPECT_EQ(is_useful_nearby_text(c.app, c.text), c.useful) << c.name;
}

TEST(ContextFilters, ScintillaRange) {
  platform::fake::FakeForegroundWindow windows;
  const auto editor = windows.add_window(u"Scintilla", 7);
  // Positions count bytes: "a" is 0, "b" is 1, the two-byte letter covers 2 and 3, "z" is 4, the
  // invalid byte is 5 and "!" is 6.
  windows.set_scintilla(editor, {.bytes = std::string("ab\xC3\xA9z\xFF!"), .refused_positions = {20}});
  // A reversed range is an error and gives nothing, while the empty range on the next line is
  // valid and gives an empty string.
  EXPECT_EQ(read_scintilla_range(windows, editor, 3, 2), std::nullopt);
  EXPECT_EQ(read_scintilla_range(windows, editor, 2, 2), "");
  EXPECT_EQ(read_scintilla_range(windows, editor, 0, 5), "ab\xC3\xA9z");
  // Starting at 3 picks up only the second half of the two-byte letter. That half and the invalid
  // byte at 5 each become a replacement character, so the result stays valid UTF-8.
  EXPECT_EQ(read_scintilla_range(windows, editor, 3, 7), "\xEF\xBF\xBDz\xEF\xBF\xBD!");  // invalid bytes
  EXPECT_EQ(read_scintilla_range(windows, editor, 15, 25), std::nullopt);  // one refused position
}

}  // namespace
}  // namespace quillo::context
