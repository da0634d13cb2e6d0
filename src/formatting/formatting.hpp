#pragma once
// The local formatting rules: pure functions over a transcript (UTF-8 text in, UTF-8 text out).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stt/turn_types.hpp"

namespace quillo::formatting {

// ---- word helpers: the one way spoken words are compared with terms, triggers and commands ----

// The alphanumeric characters of `text`, in order, each replaced by the first character of its
// lower-case mapping; everything else is dropped ("Hello," -> "hello", "İstanbul" -> "istanbul").
std::string normalize_word(std::string_view text);

// `word` with its first character replaced by its whole upper-case mapping ("ßig" -> "SSig").
std::string capitalize_first(std::string_view word);
// True when any character after the first is upper-case ("iPhone").
bool has_inner_uppercase(std::string_view text);

// ---- spoken commands, fillers, contractions, lists, questions ----

// Spoken formatting words ("comma", "new line", "open paren", "bullet point", ...) become what
// they stand for.
std::string apply_voice_commands(std::string_view text);
// Drops the hesitation words "um" and "uh", repairing the comma and capital around them, and
// rebuilds the text with single spaces.
std::string remove_fillers(std::string_view text);
// Writes out "gonna", "wanna", ... keeping their case and trailing punctuation.
std::string expand_informal_contractions(std::string_view text);
// Puts the numbers of an inline-dictated numbered list ("1. eggs, 2. milk") on lines of their own.
std::string format_list(std::string_view text);
// Gives each sentence that opens like an English question a question mark, line by line, and
// turns a "?" between two digits into a decimal point.
std::string add_question_marks(std::string_view text);

// ---- complexity ----

// How much the finished text looks like structured content the local rules cannot lay out.
struct ComplexityScore {
  std::vector<std::string> reasons;  // reason tags, in rule order, each at most once
  std::int32_t score = 0;            // sum of the weights of `reasons`

  bool operator==(const ComplexityScore&) const = default;
};

// Scores the finished text and the dictation's final turns (in arrival order; may be empty).
ComplexityScore score_complexity(std::string_view text, std::span<const stt::TurnMeta> turns);

// ---- vocabulary correction and term casing ----

// The user's vocabulary with its matching keys. The three lists are parallel and rebuilt together.
struct Vocabulary {
  std::vector<std::string> terms;        // as the user's list gives them, duplicates and empties kept
  std::vector<std::string> normalized;   // normalize_word of each whole term: the matching key
  std::vector<std::size_t> word_counts;  // white-space-separated words of each term, at least 1
};

Vocabulary new_vocabulary(std::vector<std::string> words);
void set_vocabulary_terms(Vocabulary& vocabulary, std::vector<std::string> words);
// Fuzzy correction of one line: runs of one to three words close to a term become the term.
// Each term that replaced text different from itself is added to `applied_terms`.
std::string apply_vocabulary(std::string_view line, const Vocabulary& vocabulary,
                             std::set<std::string>& applied_terms);
// Joins two adjacent words that together spell a cased term ("web socket" -> "WebSocket").
std::string apply_term_casing(std::string_view text, const std::vector<std::string>& terms);

// ---- ambiguity candidates ----

// One word that may have been misheard, as sent to the web service for correction.
struct CorrectionCandidate {
  std::size_t position = 0;             // index among the text's white-space-separated words
  std::string original;                 // the word as in the text, punctuation included
  std::vector<std::string> candidates;  // the words it may stand for, never empty
  double confidence = 1.0;              // the speech service's confidence, 1.0 when unknown
};

// One word the speech service reported, with its confidence (0 to 1).
struct SpeechWord {
  std::string text;
  double confidence = 0.0;
};

struct AmbiguityReport {
  std::vector<CorrectionCandidate> candidates;  // in word order; a word may yield two entries
  std::int32_t score = 0;                       // the number of candidates
};

AmbiguityReport collect_ambiguity_candidates(std::string_view text, const std::vector<SpeechWord>& words,
                                             const std::vector<std::string>& terms);

// ---- homophone correction ----

struct HomophoneCorrection {
  std::string original;     // the candidate's token exactly as it stood
  std::string replacement;  // the resolved word, lower case, without the token's punctuation
};

struct HomophoneOutcome {
  std::string text;                              // corrected tokens joined with single spaces
  std::vector<CorrectionCandidate> unresolved;   // candidates no rule settled, in input order
  std::vector<HomophoneCorrection> corrections;  // settled candidates whose word changed
};

HomophoneOutcome fix_homophones(std::string_view text, const std::vector<CorrectionCandidate>& candidates);

// ---- e-mail addresses, domains and times ----

// "7pm" -> "7 PM" on every word of every line.
std::string format_am_pm(std::string_view text);
// E-mail addresses take the spelling of an equal term and lose trailing punctuation; a domain
// name with a known top-level domain loses one following full stop.
std::string format_domains(std::string_view text, const std::vector<std::string>& terms);

// ---- snippet expansion ----

// One snippet as the account subsystem keeps it. Expansion reads the first four fields; the
// web service's id and the trigger as received go back to the page.
struct Snippet {
  std::string normalized;      // normalize_word of the whole trigger phrase
  std::size_t word_count = 0;  // white-space-separated words of the trigger phrase
  std::string replacement;     // the text put in, empty when the item has none
  bool enabled = true;
  std::int64_t id = 0;
  std::string trigger{};  // not trimmed, case kept
};

// Snippets sorted by word count, most words first (stable), and the largest word count.
struct SnippetSet {
  std::vector<Snippet> snippets;
  std::size_t max_word_count = 0;
};

void build_snippet_set(SnippetSet& set, std::vector<Snippet> snippets);
// Expands the snippets of one line; sets `applied` when at least one was put in (never clears it).
std::string expand_snippets(std::string_view line, const SnippetSet& set, bool& applied);

// ---- style presets ----

enum class StylePreset { formal, casual, minimal };

// Exact, case-sensitive: "casual" and "minimal"; everything else is formal.
StylePreset style_preset_kind(std::string_view preset);
std::string apply_style_preset(std::string_view text, StylePreset preset);

}  // namespace quillo::formatting
