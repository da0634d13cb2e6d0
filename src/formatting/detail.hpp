#pragma once
// Helpers of the formatting passes that other modules do not call: the word and line cursors,
// the vocabulary matcher and the small predicates of the e-mail, domain, homophone, snippet and
// style rules. Internal to the module; its tests include this header to check them directly.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formatting/formatting.hpp"

namespace quillo::formatting::detail {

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

// ---- vocabulary correction and term casing ----

struct VocabularyMatch {
  std::size_t index = 0;     // position in the vocabulary's lists
  std::size_t distance = 0;  // edit distance to the spoken key
};

std::optional<VocabularyMatch> best_vocabulary_match(const Vocabulary& vocabulary, std::string_view key,
                                                     std::size_t window);
// The punctuation that a vocabulary replacement keeps after the term.
bool is_vocabulary_punctuation(char32_t c);
// True when the term has an upper-case letter and is longer than 2 bytes.
bool is_cased_term(std::string_view term);

// ---- ambiguity candidates and homophones ----

// The other members of the word's homophone group (the word is lower-cased first); null when none.
const std::vector<std::string>* homophone_alternatives(std::string_view word);
// `word` without its trailing ASCII punctuation (a prefix of `word`).
std::string_view strip_trailing_ascii_punctuation(std::string_view word);
// The context rules; nothing when the neighbours do not settle the word.
std::optional<std::string> resolve_homophone(std::string_view word, std::string_view prev,
                                             std::string_view next,
                                             const std::vector<std::string>& candidates);

// ---- e-mail addresses and domains ----

bool looks_like_email(std::string_view core);
bool looks_like_domain(std::string_view core);
bool is_trailing_punctuation(char32_t c);

// ---- snippets and styles ----

// The first enabled snippet with `n` words whose key equals `key`; null when none.
const Snippet* find_snippet(const std::vector<Snippet>& snippets, std::string_view key, std::size_t n);
// Drops the text's final full stop unless it ends an ellipsis, an abbreviation or a dotted word.
std::string strip_trailing_period(std::string_view text);

}  // namespace quillo::formatting::detail
