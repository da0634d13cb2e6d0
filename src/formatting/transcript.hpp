#pragma once
// The local passes over one whole transcript in their fixed order, shared by the dictation
// engine and the benchmark program; what differs between them comes in as options.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formatting/formatting.hpp"
#include "stt/turn_types.hpp"

namespace quillo::formatting {

// Every em dash or en dash followed by a space ("— ", "– ") becomes one space; then leading em
// dashes, leading en dashes and leading white space go (trailing white space stays).
std::string clean_dashes(std::string_view text);

// apply_vocabulary over every line of `text` (split at each "\n", an empty last piece included):
// the corrected text and the terms that replaced words, each once, in byte order. A vocabulary
// without terms leaves the text as it is.
std::pair<std::string, std::vector<std::string>> vocabulary_pass(const Vocabulary& vocabulary,
                                                                 std::string_view text);
// expand_snippets over every line of `text`: the expanded text and whether a snippet was put in.
// A set without snippets, or whose largest trigger has no words, leaves the text as it is.
std::pair<std::string, bool> snippet_pass(const SnippetSet& snippets, std::string_view text);

// The steps of format_transcript, in their order.
enum class TranscriptStep {
  dashes,
  fillers,
  voice_commands,
  list,
  question_marks,
  vocabulary,
  contractions,
  term_casing,
  times,
  domains,
  snippets,
  style,
};

// Whether a dictation in `language` (the setting: "auto" or a language code) is English, given
// the language the speech service reported. "en" is; "auto" is when the service reported "en",
// and, when it reported none, as `unreported` says: the local passes take a missing report for
// English, the final-text event does not.
enum class UnreportedLanguage { english, other };
bool is_english(std::string_view language, const std::optional<std::string>& reported,
                UnreportedLanguage unreported);

// What the callers of format_transcript set differently.
struct TranscriptPasses {
  bool remove_fillers = false;  // the hesitation words go
  bool english = false;         // question marks and informal contractions
  // The vocabulary pass (usually vocabulary_pass under the caller's lock); unset: skipped.
  std::function<std::pair<std::string, std::vector<std::string>>(std::string_view text)> vocabulary;
  std::vector<std::string> casing_terms;  // the vocabulary terms apply_term_casing joins words into
  std::vector<std::string> known_emails;  // the forms format_domains keeps
  // The snippet pass (usually snippet_pass under the caller's lock); unset: skipped.
  std::function<std::pair<std::string, bool>(std::string_view text)> snippets;
  std::optional<StylePreset> style;  // applied unless a snippet was expanded
  // Told of every step that ran, with the text before and after it (the engine logs the
  // spoken-command and list steps that changed the text).
  std::function<void(TranscriptStep step, std::string_view before, std::string_view after)> on_step;
};

struct FormattedTranscript {
  std::string text;
  std::vector<std::string> vocabulary_corrections;  // from the vocabulary pass
  bool snippet_expanded = false;
};

// The local passes in their order: dashes, fillers, spoken formatting commands, lists, question
// marks, vocabulary, contractions, term casing, times, domains, snippets, style.
FormattedTranscript format_transcript(std::string_view transcript, const TranscriptPasses& passes);

struct TranscriptAnalysis {
  ComplexityScore complexity;
  AmbiguityReport ambiguity;                   // empty unless English with the service's words
  std::optional<HomophoneOutcome> homophones;  // set when there were candidates
};

// What follows the passes: the complexity score over the text and the turns, then, for English
// text with the words the speech service delivered, the ambiguity candidates and the local
// homophone rules over them.
TranscriptAnalysis analyse_transcript(std::string_view text, std::span<const stt::TurnMeta> turns,
                                      bool english, const std::vector<std::string>& terms);

}  // namespace quillo::formatting
