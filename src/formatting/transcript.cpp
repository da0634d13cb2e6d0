/*
 * Runs a transcript through a fixed chain of text passes and, in a separate call, scores the text
 * and looks for doubtful words. In format_transcript each pass takes the text the one before it
 * left, so moving a step changes what later ones see. The vocabulary and snippet passes come in as
 * callables and also report what they did; the snippet report decides whether the style pass runs.
 * The line-based helpers gather their reports across lines through captured references.
 */
#include "formatting/transcript.hpp"

#include <set>

#include "formatting/line_passes.hpp"
#include "text/text.hpp"

namespace quillo::formatting {

// An explicit setting outranks the report: "en" is true even when another language was reported.
// Codes are compared whole, so "en-US" is not English here.
bool is_english(std::string_view language, const std::optional<std::string>& reported,
                UnreportedLanguage unreported) {
  if (language == "en") return true;
  if (language != "auto") return false;
  return reported ? *reported == "en" : unreported == UnreportedLanguage::english;
}

std::string clean_dashes(std::string_view text) {
  static constexpr std::string_view em_dash = "\u2014";
  static constexpr std::string_view en_dash = "\u2013";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    // Both dashes take three bytes in UTF-8, so em_dash.size() serves for either. "word— next"
    // becomes "word next", while "10–12" keeps its dash because no space follows.
    if ((rest.starts_with(em_dash) || rest.starts_with(en_dash)) &&
        rest.substr(em_dash.size()).starts_with(' ')) {
      out += ' ';
      i += em_dash.size() + 1;
    } else {
      out += text[i++];
    }
  }
  // Em dashes are stripped before en dashes, so "—–x" gives "x" but "–—x" gives "—x".
  std::string_view rest = out;
  while (rest.starts_with(em_dash)) rest.remove_prefix(em_dash.size());
  while (rest.starts_with(en_dash)) rest.remove_prefix(en_dash.size());
  return std::string(text::trim_start(rest));
}

std::pair<std::string, std::vector<std::string>> vocabulary_pass(const Vocabulary& vocabulary,
                                                                 std::string_view text) {
  // Returning early keeps the spacing as it was; apply_vocabulary would split each line into words
  // and join them again.
  if (vocabulary.terms.empty()) return {std::string(text), {}};
  // One set serves all lines, so a term corrected on several lines is reported once.
  std::set<std::string> applied;  // ordered by bytes
  std::string corrected = detail::map_lines(
      text, [&](std::string_view line) { return apply_vocabulary(line, vocabulary, applied); });
  return {std::move(corrected), std::vector<std::string>(applied.begin(), applied.end())};
}

std::pair<std::string, bool> snippet_pass(const SnippetSet& snippets, std::string_view text) {
  if (snippets.snippets.empty() || snippets.max_word_count == 0) return {std::string(text), false};
  // Shared by all lines: expand_snippets never clears it, so one expansion on any line leaves it
  // true.
  bool expanded = false;
  std::string out = detail::map_lines(
      text, [&](std::string_view line) { return expand_snippets(line, snippets, expanded); });
  return {std::move(out), expanded};
}

FormattedTranscript format_transcript(std::string_view transcript, const TranscriptPasses& passes) {
  FormattedTranscript out;
  std::string text(transcript);
  // `next` is already computed from the current text when this runs, so the callback can see both
  // versions before the old one is replaced. It is called even when the two are equal.
  const auto step = [&](TranscriptStep which, std::string next) {
    if (passes.on_step) passes.on_step(which, text, next);
    text = std::move(next);
  };
  step(TranscriptStep::dashes, clean_dashes(text));
  if (passes.remove_fillers) step(TranscriptStep::fillers, remove_fillers(text));
  step(TranscriptStep::voice_commands, apply_voice_commands(text));
  step(TranscriptStep::list, format_list(text));
  if (passes.english) step(TranscriptStep::question_marks, add_question_marks(text));
  if (passes.vocabulary) {
    auto [corrected, corrections] = passes.vocabulary(text);
    out.vocabulary_corrections = std::move(corrections);
    step(TranscriptStep::vocabulary, std::move(corrected));
  }
  if (passes.english) step(TranscriptStep::contractions, expand_informal_contractions(text));
  step(TranscriptStep::term_casing, apply_term_casing(text, passes.casing_terms));
  step(TranscriptStep::times, format_am_pm(text));
  step(TranscriptStep::domains, format_domains(text, passes.known_emails));
  if (passes.snippets) {
    auto [expanded_text, expanded] = passes.snippets(text);
    out.snippet_expanded = expanded;
    step(TranscriptStep::snippets, std::move(expanded_text));
  }
  // Style works on the whole text and could not spare the inserted part: minimal would lower-case
  // a stored replacement, and casual could drop its final full stop.
  if (!out.snippet_expanded && passes.style)
    step(TranscriptStep::style, apply_style_preset(text, *passes.style));
  out.text = std::move(text);
  return out;
}

// The text itself is not changed; the homophone outcome is only returned beside the scores.
TranscriptAnalysis analyse_transcript(std::string_view text, std::span<const stt::TurnMeta> turns,
                                      bool english, const std::vector<std::string>& terms) {
  TranscriptAnalysis out;
  out.complexity = score_complexity(text, turns);
  std::vector<SpeechWord> words;
  // The words of all turns are joined into one list in turn order, so the candidate search covers
  // the whole transcript at once.
  for (const stt::TurnMeta& turn : turns) {
    for (const stt::AaiWord& word : turn.words) words.push_back(SpeechWord{word.text, word.confidence});
  }
  if (english && !words.empty()) {
    out.ambiguity = collect_ambiguity_candidates(text, words, terms);
    if (!out.ambiguity.candidates.empty()) out.homophones = fix_homophones(text, out.ambiguity.candidates);
  }
  return out;
}

}  // namespace quillo::formatting
