// The whole local pass order over one dictation, as the dictation engine runs it.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formatting/formatting.hpp"
#include "formatting/transcript.hpp"
#include "text/text.hpp"

namespace quillo::formatting {
namespace {

// What one dictation brings with it. The defaults describe an English one with no user data, so a
// test sets only what it needs.
struct Dictation {
  std::string transcript;
  std::string language = "en";
  std::vector<std::string> vocabulary;
  std::vector<Snippet> snippets;
  // Without a value the style step does not run.
  std::optional<StylePreset> style;
  std::vector<std::string> context_emails;
  std::vector<stt::TurnMeta> turns;
};

struct LocalResult {
  FormattedTranscript formatted;
  TranscriptAnalysis analysis;
};

// Builds the vocabulary and the snippet set, formats the transcript with them and then analyses
// the result. The analysis reads the formatted text and not the transcript, so its words are those
// the passes left: "DevOps" as one word where "dev ops" was spoken.
LocalResult run_local_passes(const Dictation& d) {
  // An exact comparison: a code such as "en-GB" would not count as English here.
  const bool english = d.language == "en";
  // The lambdas below hold this and the snippet set by reference, so both must live until
  // format_transcript returns.
  const Vocabulary vocabulary = new_vocabulary(d.vocabulary);
  SnippetSet snippets;
  build_snippet_set(snippets, d.snippets);

  // Designated initialisers must follow the order in which the members are declared, so a new
  // option has to go in its place.
  const TranscriptPasses passes{
      .remove_fillers = d.language == "en",
      .english = english,
      .vocabulary = [&](std::string_view text) { return vocabulary_pass(vocabulary, text); },
      .casing_terms = vocabulary.terms,
      .known_emails = d.context_emails,
      .snippets = [&](std::string_view text) { return snippet_pass(snippets, text); },
      .style = d.style,
      .on_step = {},
  };
  LocalResult r;
  r.formatted = format_transcript(d.transcript, passes);
  r.analysis = analyse_transcript(r.formatted.text, d.turns, english, vocabulary.terms);
  return r;
}

// One turn whose words are the transcript's, each heard at `confidence` unless listed in `low`.
stt::TurnMeta turn_of(std::string_view transcript, double confidence, const std::set<std::string>& low = {}) {
  stt::TurnMeta turn;
  std::uint64_t at = 0;
  for (std::string_view word : text::split_whitespace(transcript)) {
    // Looks up the whole word with its punctuation, so listing "um" does not cover "um,".
    const double c = low.contains(std::string(word)) ? 0.4 : confidence;
    // Each word lasts 200 and the next one starts 250 after it did: 0 to 200, then 250 to 450, an
    // even gap of 50.
    turn.words.push_back(stt::AaiWord{at, at + 200, std::string(word), c});
    at += 250;
  }
  // Kept equal to the number of words, so the two ways of counting a turn agree.
  turn.word_count = static_cast<std::uint32_t>(turn.words.size());
  return turn;
}

// Makes an enabled snippet from a spoken trigger. The words are counted separately because the
// normalised key has no spaces: "my site" becomes "mysite" with a count of 2.
Snippet snippet(std::string trigger, std::string replacement) {
  const std::size_t words = text::split_whitespace(trigger).size();
  return Snippet{normalize_word(trigger), words, std::move(replacement), true};
}

// One text that gives nearly every step some work: "dev ops" becomes "DevOps", "7pm" becomes "7
// PM", "gonna" becomes "going to" and "New line." becomes a line feed.
TEST(LocalPassOrder, RunsTheTwelveStepsInOrder) {
  Dictation d;
  d.transcript =
      "\u2014 Um, so the dev ops meeting is at 7pm on Monday. Period. I think its a good idea to check "
      "example.com. "
      "We're gonna use web socket server, comma, right? New line. Send the notes to my site.";
  d.vocabulary = {"DevOps", "WebSocket"};
  d.snippets = {snippet("my site", "docs.example.com.")};
  d.style = StylePreset::casual;
  d.turns = {turn_of(d.transcript, 0.97)};

  const LocalResult r = run_local_passes(d);
  // The leading dash goes first, so the filler after it is still the first word. The snippet
  // comes after the domain pass and keeps its full stop: the style is not applied after a
  // snippet was expanded.
  EXPECT_EQ(
      r.formatted.text,
      "So the DevOps meeting is at 7 PM on Monday. I think its a good idea to check example.com We're going "
      "to use WebSocket server, right.\nSend the notes to docs.example.com.");
  // The two terms that were spoken as separate words and joined by the vocabulary step.
  EXPECT_EQ(r.formatted.vocabulary_corrections, (std::vector<std::string>{"DevOps", "WebSocket"}));
  EXPECT_TRUE(r.formatted.snippet_expanded);

  std::vector<std::string> originals;
  for (const CorrectionCandidate& c : r.analysis.ambiguity.candidates) originals.push_back(c.original);
  // The three "to" are those in "idea to check", "going to use" and "notes to". Originals keep
  // their punctuation, as in "right.".
  EXPECT_EQ(originals, (std::vector<std::string>{"its", "to", "We're", "to", "right.", "to"}));
  // Must hold before the value is read below.
  ASSERT_TRUE(r.analysis.homophones.has_value());
  // The homophone text joins words with single spaces, so the line feed after "right." is gone
  // here but still present in the formatted text.
  EXPECT_EQ(
      r.analysis.homophones->text,
      "So the DevOps meeting is at 7 PM on Monday. I think it's a good idea to check example.com We're going "
      "to use WebSocket server, right. Send the notes to docs.example.com.");
  // One of the six candidates is corrected, which leaves the five counted below.
  ASSERT_EQ(r.analysis.homophones->corrections.size(), 1u);
  EXPECT_EQ(r.analysis.homophones->corrections[0].replacement, "it's");
  EXPECT_EQ(r.analysis.homophones->unresolved.size(), 5u);
}

// The filler, "gonna" and "its" all stay. The style still runs in other languages: minimal lowers
// the first letter and drops the last full stop.
TEST(LocalPassOrder, OtherLanguagesSkipTheEnglishSteps) {
  Dictation d;
  d.transcript = "Um, gonna see its value.";
  d.language = "de";
  d.style = StylePreset::minimal;
  d.turns = {turn_of(d.transcript, 0.5)};

  const LocalResult r = run_local_passes(d);
  EXPECT_EQ(r.formatted.text, "um, gonna see its value");
  EXPECT_TRUE(r.formatted.vocabulary_corrections.empty());
  EXPECT_FALSE(r.formatted.snippet_expanded);
  // Every word was heard at only 0.5, yet nothing is scored, because the language is not English.
  EXPECT_EQ(r.analysis.ambiguity.score, 0);
  EXPECT_FALSE(r.analysis.homophones.has_value());
}

// Records each step through on_step and compares the list with the expected one.
TEST(LocalPassOrder, StepsRunInOrderAndOnlyWhenTheirOptionIsOn) {
  using S = TranscriptStep;
  // The term occurs in none of the transcripts. The vocabulary step is reported all the same, so a
  // step is listed because it ran and not because it changed something.
  const Vocabulary vocabulary = new_vocabulary({"Quillo"});
  SnippetSet snippets;
  build_snippet_set(snippets, {snippet("my sig", "Cheers.")});
  struct Case {
    const char* name;
    std::string transcript;
    // Fillers and English are separate switches: the second case is English but keeps its fillers
    // step off. The user_data switch sets the vocabulary and the snippets together.
    bool fillers, english, user_data, style;
    std::vector<S> steps;
    std::string text;
  };
  const Case cases[] = {
      {"everything",
       "Um, is it gonna work. Bye my sig",
       true,
       true,
       true,
       true,
       {S::dashes, S::fillers, S::voice_commands, S::list, S::question_marks, S::vocabulary, S::contractions,
        S::term_casing, S::times, S::domains, S::snippets},
       "Is it going to work? Bye Cheers."},
      {"no snippet fired: the style runs",
       "Is it gonna work.",
       false,
       true,
       true,
       true,
       {S::dashes, S::voice_commands, S::list, S::question_marks, S::vocabulary, S::contractions,
        S::term_casing, S::times, S::domains, S::snippets, S::style},
       "Is it going to work?"},
      {"not English, no user data, no style",
       "Um, is it gonna work.",
       false,
       false,
       false,
       false,
       {S::dashes, S::voice_commands, S::list, S::term_casing, S::times, S::domains},
       "Um, is it gonna work."},
  };
  for (const Case& c : cases) {
    std::vector<S> seen;
    // Made anew for each case, so no callback or style carries over from the last one. An unset
    // callback leaves its step out.
    TranscriptPasses passes{.remove_fillers = c.fillers, .english = c.english};
    if (c.user_data) {
      passes.vocabulary = [&](std::string_view text) { return vocabulary_pass(vocabulary, text); };
      passes.snippets = [&](std::string_view text) { return snippet_pass(snippets, text); };
    }
    if (c.style) passes.style = StylePreset::casual;
    std::string previous = c.transcript;
    passes.on_step = [&](S step, std::string_view before, std::string_view after) {
      EXPECT_EQ(before, previous) << c.name;  // each step gets what the one before gave
      // Copied into a string, because the view may not stay valid once the step has returned.
      previous = std::string(after);
      seen.push_back(step);
    };
    const FormattedTranscript out = format_transcript(c.transcript, passes);
    EXPECT_EQ(seen, c.steps) << c.name;
    EXPECT_EQ(out.text, c.text) << c.name;
    // The result is what the last reported step gave, so no unreported change can follow it.
    EXPECT_EQ(out.text, previous) << c.name;
  }
}

TEST(CleanDashes, DashesBeforeASpaceAndAtTheStartGo) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\u2014\u2013 a \u2014 b \u2013 c\u2014d ", "a  b  c\u2014d "},
      {"\u2013\u2014x", "\u2014x"},  // en dashes are taken off after em dashes
      {"  lead", "lead"},
      {"a\u2014", "a\u2014"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_dashes(in), out) << in;
}

}  // namespace
}  // namespace quillo::formatting
