// The whole local pass order over one dictation, as the dictation engine runs it.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formatting/formatting.hpp"
#include "text/text.hpp"

namespace quillo::formatting {
namespace {

struct Dictation {
  std::string transcript;
  std::string language = "en";
  std::vector<std::string> vocabulary;
  std::vector<Snippet> snippets;
  std::optional<StylePreset> style;
  std::vector<std::string> context_emails;
  std::vector<stt::TurnMeta> turns;
};

struct LocalResult {
  std::string text;  // after the style preset
  std::set<std::string> applied_terms;
  bool snippet_applied = false;
  ComplexityScore complexity;
  AmbiguityReport ambiguity;
  std::optional<HomophoneOutcome> homophones;
};

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

template <class Pass>
std::string per_line(std::string_view text, bool drop_carriage_return, Pass&& pass) {
  std::string out;
  bool first = true;
  for (std::string_view line : split_lines(text)) {
    if (drop_carriage_return && line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out += '\n';
    out += pass(line);
    first = false;
  }
  return out;
}

LocalResult run_local_passes(const Dictation& d) {
  const bool english = d.language == "en";
  const Vocabulary vocabulary = new_vocabulary(d.vocabulary);
  SnippetSet snippets;
  build_snippet_set(snippets, d.snippets);

  LocalResult r;
  std::string text = d.transcript;
  if (d.language == "en") text = remove_fillers(text);
  text = apply_voice_commands(text);
  text = format_list(text);
  if (english) text = add_question_marks(text);
  if (!vocabulary.terms.empty()) {
    text = per_line(text, false, [&](std::string_view line) {
      return apply_vocabulary(line, vocabulary, r.applied_terms);
    });
  }
  if (english) text = expand_informal_contractions(text);
  text = apply_term_casing(text, vocabulary.terms);
  text = format_am_pm(text);
  text = format_domains(text, d.context_emails);
  if (!snippets.snippets.empty() && snippets.max_word_count > 0) {
    text = per_line(text, true, [&](std::string_view line) {
      return expand_snippets(line, snippets, r.snippet_applied);
    });
  }
  if (d.style) text = apply_style_preset(text, *d.style);
  r.complexity = score_complexity(text, d.turns);

  std::vector<SpeechWord> words;
  for (const stt::TurnMeta& turn : d.turns) {
    for (const stt::AaiWord& word : turn.words) words.push_back(SpeechWord{word.text, word.confidence});
  }
  if (english && !words.empty()) {
    r.ambiguity = collect_ambiguity_candidates(text, words, vocabulary.terms);
    if (!r.ambiguity.candidates.empty()) r.homophones = fix_homophones(text, r.ambiguity.candidates);
  }
  r.text = std::move(text);
  return r;
}

// One turn whose words are the transcript's, each heard at `confidence` unless listed in `low`.
stt::TurnMeta turn_of(std::string_view transcript, double confidence, const std::set<std::string>& low = {}) {
  stt::TurnMeta turn;
  std::uint64_t at = 0;
  for (std::string_view word : text::split_whitespace(transcript)) {
    const double c = low.contains(std::string(word)) ? 0.4 : confidence;
    turn.words.push_back(stt::AaiWord{at, at + 200, std::string(word), c});
    at += 250;
  }
  turn.word_count = static_cast<std::uint32_t>(turn.words.size());
  return turn;
}

Snippet snippet(std::string trigger, std::string replacement) {
  const std::size_t words = text::split_whitespace(trigger).size();
  return Snippet{normalize_word(trigger), words, std::move(replacement), true};
}

TEST(LocalPassOrder, RunsTheTwelveStepsInOrder) {
  Dictation d;
  d.transcript =
      "Um, so the dev ops meeting is at 7pm on Monday. Period. I think its a good idea to check example.com. "
      "We're gonna use web socket server, comma, right? New line. Send the notes to my site.";
  d.vocabulary = {"DevOps", "WebSocket"};
  d.snippets = {snippet("my site", "docs.example.com.")};
  d.style = StylePreset::casual;
  d.turns = {turn_of(d.transcript, 0.97)};

  const LocalResult r = run_local_passes(d);
  // The snippet comes after the domain pass and keeps its full stop; the casual style keeps it
  // too, since it ends a dotted word.
  EXPECT_EQ(
      r.text,
      "So the DevOps meeting is at 7 PM on Monday. I think its a good idea to check example.com We're going "
      "to use WebSocket server, right.\nSend the notes to docs.example.com.");
  EXPECT_EQ(r.applied_terms, (std::set<std::string>{"DevOps", "WebSocket"}));
  EXPECT_TRUE(r.snippet_applied);

  std::vector<std::string> originals;
  for (const CorrectionCandidate& c : r.ambiguity.candidates) originals.push_back(c.original);
  EXPECT_EQ(originals, (std::vector<std::string>{"its", "to", "We're", "to", "right.", "to"}));
  ASSERT_TRUE(r.homophones.has_value());
  EXPECT_EQ(
      r.homophones->text,
      "So the DevOps meeting is at 7 PM on Monday. I think it's a good idea to check example.com We're going "
      "to use WebSocket server, right. Send the notes to docs.example.com.");
  ASSERT_EQ(r.homophones->corrections.size(), 1u);
  EXPECT_EQ(r.homophones->corrections[0].replacement, "it's");
  EXPECT_EQ(r.homophones->unresolved.size(), 5u);
}

TEST(LocalPassOrder, OtherLanguagesSkipTheEnglishSteps) {
  Dictation d;
  d.transcript = "Um, gonna see its value.";
  d.language = "de";
  d.style = StylePreset::minimal;
  d.turns = {turn_of(d.transcript, 0.5)};

  const LocalResult r = run_local_passes(d);
  EXPECT_EQ(r.text, "um, gonna see its value");
  EXPECT_TRUE(r.applied_terms.empty());
  EXPECT_FALSE(r.snippet_applied);
  EXPECT_EQ(r.ambiguity.score, 0);
  EXPECT_FALSE(r.homophones.has_value());
}

}  // namespace
}  // namespace quillo::formatting
