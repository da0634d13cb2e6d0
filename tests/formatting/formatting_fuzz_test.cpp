// Randomized robustness test of the formatting passes: random text, valid and ill-formed UTF-8,
// built from pieces the passes react to. No pass may crash or hang, and each must return valid
// UTF-8. A pass joins by adding a row to pass_table().
#include <functional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "formatting/detail.hpp"
#include "formatting/formatting.hpp"
#include "text/text.hpp"

namespace quillo::formatting {
namespace {

// One row of the table. The name is printed when a check fails, and run brings a pass of whatever
// signature down to text in, text out, so that one loop can drive them all.
struct Pass {
  const char* name;
  std::function<std::string(std::string_view)> run;
};

// Puts the score and its reasons into one string, so the UTF-8 check also covers the reasons.
std::string join(const ComplexityScore& s) {
  std::string out = std::to_string(s.score);
  for (const std::string& r : s.reasons) out += " " + r;
  return out;
}

// Flattens the report so that the words it holds are checked too. The ASCII separators keep
// neighbouring parts apart: a character cut in two between them cannot join up again and pass as
// valid.
std::string join(const AmbiguityReport& report) {
  std::string out = std::to_string(report.score);
  for (const CorrectionCandidate& c : report.candidates) {
    out += " " + std::to_string(c.position) + ":" + c.original;
    for (const std::string& alternative : c.candidates) out += "," + alternative;
  }
  return out;
}

// Mixes inner capitals, an e-mail address, a term of several words, a non-ASCII first letter and
// an empty term. The list is static, so it is built on the first call and the reference stays
// valid for later ones.
const std::vector<std::string>& fuzz_terms() {
  static const std::vector<std::string> terms = {
      "DevOps", "Kubernetes", "WebSocket", "john@example.com", "New York City", "Vue", "ÜberGrid", "AI", ""};
  return terms;
}

// Built once from the same terms, so the 20000 rounds do not each pay for a new vocabulary.
const Vocabulary& fuzz_vocabulary() {
  static const Vocabulary vocabulary = new_vocabulary(fuzz_terms());
  return vocabulary;
}

// The pieces between line feeds, as the per-line passes are run.
std::vector<std::string_view> lines_of(std::string_view t) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = t.find('\n', start);
    // The views point into t, which must outlive them. Empty text gives one empty line, and "a\n"
    // gives "a" and an empty line.
    lines.push_back(t.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// Candidates with confidences that alternate between low and high, so both paths run.
AmbiguityReport ambiguity_of(std::string_view t) {
  std::vector<SpeechWord> words;
  for (std::string_view word : text::split_whitespace(t)) {
    // The size is read as the index of the new word: words 0, 2, 4 get 0.4 and words 1, 3, 5 get
    // 0.95.
    words.push_back(SpeechWord{std::string(word), words.size() % 2 == 0 ? 0.4 : 0.95});
  }
  // For example, the 9 bytes of "um, first" lose the entry for "first", so the text has two words
  // and the list only one.
  if (t.size() % 3 == 0 && !words.empty()) words.pop_back();  // sometimes the counts differ
  return collect_ambiguity_candidates(t, words, fuzz_terms());
}

// Each pass gets the raw input and not the output of the row above, so the order of the rows does
// not matter.
std::vector<Pass> pass_table() {
  return {
      {"normalize_word", normalize_word},
      {"first_normalized_word",
       [](std::string_view t) {
         // The loop ends only when the cursor is used up, so a helper that failed to move it on
         // would hang here.
         detail::WordCursor words(t);
         std::string out;
         while (auto w = detail::first_normalized_word(words)) out += *w + " ";
         return out;
       }},
      {"first_nonempty_line",
       [](std::string_view t) {
         detail::LineCursor lines(t);
         std::string out;
         while (auto l = detail::first_nonempty_line(lines)) out += *l + "\n";
         return out;
       }},
      {"capitalize_first", capitalize_first},
      {"has_inner_uppercase",
       [](std::string_view t) { return std::string(has_inner_uppercase(t) ? "1" : "0"); }},
      {"remove_fillers", remove_fillers},
      {"apply_voice_commands", apply_voice_commands},
      {"format_list", format_list},
      {"add_question_marks", add_question_marks},
      {"expand_informal_contractions", expand_informal_contractions},
      {"score_complexity",
       [](std::string_view t) {
         // Four is the smallest number of turns for which the ScoreComplexity tests see
         // multi_short_turns; three give no reason.
         const std::vector<stt::TurnMeta> turns(4);
         return join(score_complexity(t, turns));
       }},
      {"apply_vocabulary",
       [](std::string_view t) {
         std::set<std::string> applied;
         std::string out;
         // A line feed follows every line, the last one too, so the result can have one more than
         // the input. Only validity is checked, so this does no harm.
         for (std::string_view line : lines_of(t))
           out += apply_vocabulary(line, fuzz_vocabulary(), applied) + "\n";
         // The collected terms join the output so that they are checked as well.
         for (const std::string& term : applied) out += term;
         return out;
       }},
      {"apply_term_casing", [](std::string_view t) { return apply_term_casing(t, fuzz_terms()); }},
      {"collect_ambiguity_candidates", [](std::string_view t) { return join(ambiguity_of(t)); }},
      {"fix_homophones",
       [](std::string_view t) {
         // The candidates come from the same text, so their positions count the words that the
         // pass will see.
         const HomophoneOutcome outcome = fix_homophones(t, ambiguity_of(t).candidates);
         std::string out = outcome.text;
         for (const HomophoneCorrection& c : outcome.corrections)
           out += " " + c.original + ">" + c.replacement;
         return out;
       }},
      {"format_am_pm", format_am_pm},
      {"format_domains", [](std::string_view t) { return format_domains(t, fuzz_terms()); }},
      {"expand_snippets",
       [](std::string_view t) {
         // Built on the first run and then reused. The keys are written already normalised with
         // their word counts beside them: "myaddress" with 2 stands for the piece "my address".
         // The other rows cover an empty key, an empty replacement and a disabled snippet.
         static const SnippetSet snippets = [] {
           SnippetSet set;
           build_snippet_set(set, {{"myaddress", 2, "1 Main Street.", true},
                                   {"", 1, "[sym]", true},
                                   {"bye", 1, "", true},
                                   {"newyorkcity", 3, "NYC", false}});
           return set;
         }();
         bool applied = false;
         std::string out;
         for (std::string_view line : lines_of(t)) out += expand_snippets(line, snippets, applied) + "\n";
         return out;
       }},
      {"apply_style_preset casual",
       [](std::string_view t) { return apply_style_preset(t, StylePreset::casual); }},
      {"apply_style_preset minimal",
       [](std::string_view t) { return apply_style_preset(t, StylePreset::minimal); }},
  };
}

// Pieces the passes look for, mixed with non-ASCII text, white space and stray bytes.
const std::vector<std::string_view> pieces{
    "new paragraph",
    "new line",
    "newline",
    "period",
    "comma",
    "question mark",
    "open paren",
    "close paren",
    "dot dot dot",
    "hashtag",
    "arrow",
    "bullet point",
    "next item",
    "number one",
    "number 10",
    "um",
    "Uh,",
    "gonna",
    "DUNNO",
    "1.",
    "2,",
    "3. ",
    "$1,",
    "what",
    "Is it",
    "how many",
    "first",
    "second",
    "version",
    ":",
    ",",
    ".",
    "!",
    "?",
    "- ",
    " ",
    "  ",
    "\n",
    "\r\n",
    "\t",
    "\u00A0",
    "\u3000",
    "İ",
    "ß",
    "½",
    "é",
    "\u212A",
    "\u2019",
    "\xFF",
    "\xC3",
    "\xE2\x84",
    "\xED\xA0\x80",
    "\xF4\x90\x80\x80",
    "\x80",
    "0",
    "9",
    "dev ops",
    "web socket",
    "kubernetties",
    "their",
    "its",
    "two",
    "five",
    "step",
    "7pm",
    "12AM",
    "x@y.com",
    "John@Example.com",
    "(a@b.co)",
    "example.com.",
    "e.g.",
    "literal",
    "my address",
    "bye...",
    "Dr.",
    "ΟΔΟΣ.",
};

// Joins 0 to 40 pieces with nothing between them, so "um" and "gonna" become "umgonna" unless a
// white-space piece falls between. Empty text is a possible input.
std::string random_text(std::mt19937& rng) {
  std::uniform_int_distribution<int> count(0, 40);
  // Both bounds are inclusive, hence the size minus one.
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  // Drawn as int because the standard distribution is not defined for char types; the cast comes
  // later.
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> coin(0, 9);
  std::string out;
  for (int i = count(rng); i > 0; --i) {
    // One value in ten, so about a tenth of the pieces are a single random byte.
    if (coin(rng) == 0) {
      out.push_back(static_cast<char>(byte(rng)));  // any byte at all
    } else {
      out += pieces[pick(rng)];
    }
  }
  return out;
}

TEST(FormattingFuzz, RandomTextGivesValidUtf8) {
  // The fixed seed repeats the same inputs from run to run. Another standard library may map the
  // generator's numbers differently and so give other texts.
  std::mt19937 rng(20240611);
  const std::vector<Pass> passes = pass_table();
  for (int i = 0; i < 20000; ++i) {
    const std::string input = random_text(rng);
    for (const Pass& pass : passes) {
      const std::string out = pass.run(input);
      // Stops at the first failure and prints the pass and the input that caused it.
      ASSERT_TRUE(text::is_valid_utf8(out)) << pass.name << " on \"" << input << "\"";
    }
  }
}

// Each ill-formed byte here becomes one U+FFFD, and the rule under test still works on the words
// around it.
TEST(FormattingFuzz, ValidTextAroundABadByteSurvives) {
  // The lead byte has no continuation byte after it, so it alone is replaced; the space that
  // follows is kept.
  EXPECT_EQ(remove_fillers("caf\xC3 um, ok"), "caf\uFFFD ok");
  EXPECT_EQ(apply_voice_commands("\xFFHello, comma, world"), "\uFFFDHello, world");
  EXPECT_EQ(expand_informal_contractions("gonna \xFF"), "going to \uFFFD");
  EXPECT_EQ(add_question_marks("what\xFF."), "what\uFFFD?");
  // The colon before "1." makes it a list candidate, and each space before a number turns into a
  // line feed.
  EXPECT_EQ(format_list("\xFF: 1. a, 2. b"), "\uFFFD:\n1. a,\n2. b");
}

}  // namespace
}  // namespace quillo::formatting
