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

// ==== formatting rules I: word helpers, spoken commands, fillers, contractions, lists, complexity, questions
// ====

// --- word helpers: the one way spoken words are compared with terms, triggers and commands ---

// The alphanumeric characters of `text`, in order, each replaced by the first character of its
// lower-case mapping; everything else is dropped ("Hello," -> "hello", "İstanbul" -> "istanbul").
std::string normalize_word(std::string_view text);

// A cursor over the white-space-separated words of a text. It views the text, which must
// outlive it; leading, trailing and repeated white space give no empty words.
class WordCursor {
 public:
  explicit WordCursor(std::string_view text) : text_(text) {}
  // The next word, or nothing when the words are used up.
  std::optional<std::string_view> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// A cursor over the lines of a text, split at line feeds; a carriage return right before a line
// feed belongs to the separator, and a final line feed starts no extra line. It views the text.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}
  // The next line without its separator, or nothing when the lines are used up.
  std::optional<std::string_view> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Advances `words` to the next word whose normalize_word form is not empty and returns that form.
std::optional<std::string> first_normalized_word(WordCursor& words);
// Advances `lines` to the next line that is not empty once trimmed and returns it trimmed.
std::optional<std::string> first_nonempty_line(LineCursor& lines);
// `word` with its first character replaced by its whole upper-case mapping ("ßig" -> "SSig").
std::string capitalize_first(std::string_view word);
// True when any character after the first is upper-case ("iPhone").
bool has_inner_uppercase(std::string_view text);

// --- the local passes ---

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
// The rule of add_question_marks for one line.
std::string add_question_mark_line(std::string_view line);

// How much the finished text looks like structured content the local rules cannot lay out.
struct ComplexityScore {
  std::vector<std::string> reasons;  // reason tags, in rule order, each at most once
  std::int32_t score = 0;            // sum of the weights of `reasons`

  bool operator==(const ComplexityScore&) const = default;
};

// Scores the finished text and the dictation's final turns (in arrival order; may be empty).
ComplexityScore score_complexity(std::string_view text, std::span<const stt::TurnMeta> turns);

// ==== formatting rules II: vocabulary, term casing, ambiguity, homophones, e-mail, domains, times, snippets,
// styles ====

// ---- vocabulary correction and term casing ----

// The user's vocabulary with its matching keys. The three lists are parallel and rebuilt together.
struct Vocabulary {
  std::vector<std::string> terms;        // as the user's list gives them, duplicates and empties kept
  std::vector<std::string> normalized;   // normalize_word of each whole term: the matching key
  std::vector<std::size_t> word_counts;  // white-space-separated words of each term, at least 1
};

struct VocabularyMatch {
  std::size_t index = 0;     // position in the vocabulary's lists
  std::size_t distance = 0;  // edit distance to the spoken key
};

Vocabulary new_vocabulary(std::vector<std::string> words);
void set_vocabulary_terms(Vocabulary& vocabulary, std::vector<std::string> words);
// Fuzzy correction of one line: runs of one to three words close to a term become the term.
// Each term that replaced text different from itself is added to `applied_terms`.
std::string apply_vocabulary(std::string_view line, const Vocabulary& vocabulary,
                             std::set<std::string>& applied_terms);
std::optional<VocabularyMatch> best_vocabulary_match(const Vocabulary& vocabulary, std::string_view key,
                                                     std::size_t window);
// Edit distance over characters (unit costs).
std::size_t levenshtein(std::string_view a, std::string_view b);
// The punctuation that a vocabulary replacement keeps after the term.
bool is_vocabulary_punctuation(char32_t c);
// True when the term has an upper-case letter and is longer than 2 bytes.
bool is_cased_term(std::string_view term);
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

// Words below this confidence are examined even when they are not known homophones.
inline constexpr double CONFIDENCE_THRESHOLD = 0.85;

AmbiguityReport collect_ambiguity_candidates(std::string_view text, const std::vector<SpeechWord>& words,
                                             const std::vector<std::string>& terms);
// The other members of the word's homophone group (the word is lower-cased first); null when none.
const std::vector<std::string>* homophone_alternatives(std::string_view word);
// True when the text contains no ASCII space.
bool is_single_word(std::string_view text);
// `word` without its trailing ASCII punctuation (a prefix of `word`).
std::string_view strip_trailing_ascii_punctuation(std::string_view word);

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
// The context rules; nothing when the neighbours do not settle the word.
std::optional<std::string> resolve_homophone(std::string_view word, std::string_view prev,
                                             std::string_view next,
                                             const std::vector<std::string>& candidates);
bool has_candidate(const std::vector<std::string>& candidates, std::string_view word);

// ---- e-mail addresses, domains and times ----

// "7pm" -> "7 PM" on every word of every line.
std::string format_am_pm(std::string_view text);
std::string format_am_pm_line(std::string_view line);
// E-mail addresses take the spelling of an equal term and lose trailing punctuation; a domain
// name with a known top-level domain loses one following full stop.
std::string format_domains(std::string_view text, const std::vector<std::string>& terms);
std::string format_domains_line(std::string_view line, const std::vector<std::string>& terms);
bool looks_like_email(std::string_view core);
bool looks_like_domain(std::string_view core);
bool is_trailing_punctuation(char32_t c);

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
// The first enabled snippet with `n` words whose key equals `key`; null when none.
const Snippet* find_snippet(const std::vector<Snippet>& snippets, std::string_view key, std::size_t n);
// Expands the snippets of one line; sets `applied` when at least one was put in (never clears it).
std::string expand_snippets(std::string_view line, const SnippetSet& set, bool& applied);

// ---- style presets ----

enum class StylePreset { formal, casual, minimal };

// Exact, case-sensitive: "casual" and "minimal"; everything else is formal.
StylePreset style_preset_kind(std::string_view preset);
std::string apply_style_preset(std::string_view text, StylePreset preset);
// Drops the text's final full stop unless it ends an ellipsis, an abbreviation or a dotted word.
std::string strip_trailing_period(std::string_view text);

}  // namespace quillo::formatting
