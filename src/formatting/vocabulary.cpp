// Vocabulary correction (fuzzy, one to three spoken words) and term casing (exact, two words).
#include <algorithm>
#include <unordered_map>

#include "formatting/detail.hpp"
#include "formatting/edit_distance.hpp"
#include "formatting/formatting.hpp"
#include "formatting/line_passes.hpp"
#include "text/text.hpp"

namespace quillo::formatting {
namespace {

std::size_t count_words(std::string_view term) {
  return std::max<std::size_t>(1, text::split_whitespace(term).size());
}

// The vocabulary's keys prepared once for the many look-ups of one line. Terms are grouped by
// the character count of their key: a term more than two characters longer or shorter than the
// spoken key is never within the allowed distance, so only five groups are looked at.
class VocabularyIndex {
 public:
  explicit VocabularyIndex(const Vocabulary& vocabulary) : vocabulary_(vocabulary) {
    const std::size_t n =
        std::min({vocabulary.terms.size(), vocabulary.normalized.size(), vocabulary.word_counts.size()});
    entries_.reserve(n);
    std::size_t longest = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& key = vocabulary.normalized[i];
      const std::size_t words = vocabulary.word_counts[i];
      entries_.push_back(Entry{detail::signature_of(key), key.size(), words < 3 ? 2 : words, i});
      longest = std::max(longest, entries_.back().signature.chars);
    }
    // A stable counting sort by character count keeps list order inside each group.
    group_start_.assign(longest + 2, 0);
    for (const Entry& entry : entries_) ++group_start_[entry.signature.chars + 1];
    for (std::size_t c = 1; c < group_start_.size(); ++c) group_start_[c] += group_start_[c - 1];
    std::vector<Entry> grouped(entries_.size());
    std::vector<std::size_t> next(group_start_.begin(), group_start_.end() - 1);
    for (const Entry& entry : entries_) grouped[next[entry.signature.chars]++] = entry;
    entries_ = std::move(grouped);
  }

  // The spoken key's closest term: smallest distance, then closest key length in bytes, then
  // earliest in the list (the order a walk over the whole list in list order gives).
  std::optional<detail::VocabularyMatch> best(std::string_view key, std::size_t window) const {
    const detail::KeySignature key_sig = detail::signature_of(key);
    std::u32string key_chars;
    std::u32string term_chars;
    std::optional<detail::VocabularyMatch> best;
    std::size_t best_length_gap = 0;
    const std::size_t low = key_sig.chars >= 2 ? key_sig.chars - 2 : 0;
    const std::size_t high = std::min(key_sig.chars + 2, group_start_.size() - 2);
    for (std::size_t c = low; c <= high; ++c) {
      for (std::size_t g = group_start_[c]; g < group_start_[c + 1]; ++g) {
        const Entry& entry = entries_[g];
        if (window > entry.effective_words) continue;
        std::size_t allowed = 2;
        if (key.size() < 5 && key.size() < entry.bytes) {
          allowed = 0;
        } else if (entry.bytes < 10) {
          allowed = 1;
        }
        // A worse distance than the best so far can never win.
        const std::size_t limit = best ? std::min(allowed, best->distance) : allowed;
        if (detail::exceeds(key_sig, entry.signature, limit)) continue;
        if (key_chars.empty()) key_chars = text::decode(key);
        term_chars = text::decode(vocabulary_.normalized[entry.index]);
        const std::size_t distance = detail::bounded_levenshtein(key_chars, term_chars, limit);
        if (distance > limit) continue;
        const std::size_t length_gap =
            key.size() > entry.bytes ? key.size() - entry.bytes : entry.bytes - key.size();
        if (!best || distance < best->distance ||
            (distance == best->distance && (length_gap < best_length_gap ||
                                            (length_gap == best_length_gap && entry.index < best->index)))) {
          best = detail::VocabularyMatch{entry.index, distance};
          best_length_gap = length_gap;
        }
      }
    }
    return best;
  }

 private:
  struct Entry {
    detail::KeySignature signature;
    std::size_t bytes = 0;
    std::size_t effective_words = 0;  // one- and two-word terms compete for windows of two words
    std::size_t index = 0;            // position in the vocabulary's lists
  };
  const Vocabulary& vocabulary_;
  std::vector<Entry> entries_;            // grouped by key character count
  std::vector<std::size_t> group_start_;  // group c is entries_[group_start_[c], group_start_[c + 1])
};

// The split-word check: a window of several words whose best term has fewer words. True when
// the window must be left for the smaller windows.
bool keep_for_smaller_window(const VocabularyIndex& index, const Vocabulary& vocabulary,
                             const std::vector<std::string>& normalized_words, std::size_t p, std::size_t k,
                             const detail::VocabularyMatch& match) {
  const std::string& term_key = vocabulary.normalized[match.index];
  const std::size_t limit = term_key.size() < 10 ? 1 : 2;
  const std::string& first = normalized_words[p];
  if (first.size() > 2) {
    const std::size_t alone = detail::levenshtein(first, term_key);
    if (alone <= match.distance && alone <= limit) return true;
    const auto first_match = index.best(first, 1);
    return first_match && first_match->distance < match.distance;
  }
  std::string rest;
  for (std::size_t j = p + 1; j < p + k; ++j) rest += normalized_words[j];
  if (rest.size() <= 2) return false;
  return detail::levenshtein(rest, term_key) <= limit;
}

}  // namespace

Vocabulary new_vocabulary(std::vector<std::string> words) {
  Vocabulary vocabulary;
  set_vocabulary_terms(vocabulary, std::move(words));
  return vocabulary;
}

void set_vocabulary_terms(Vocabulary& vocabulary, std::vector<std::string> words) {
  std::vector<std::string> normalized;
  std::vector<std::size_t> word_counts;
  normalized.reserve(words.size());
  word_counts.reserve(words.size());
  for (const std::string& term : words) {
    normalized.push_back(normalize_word(term));
    word_counts.push_back(count_words(term));
  }
  vocabulary.terms = std::move(words);
  vocabulary.normalized = std::move(normalized);
  vocabulary.word_counts = std::move(word_counts);
}

bool detail::is_vocabulary_punctuation(char32_t c) {
  return detail::is_ascii_punctuation(c) || (c >= 0x2018 && c <= 0x201F) || c == 0x2013 || c == 0x2014 ||
         c == 0x2026 || c == 0x00AB || c == 0x00BB;
}

bool detail::is_cased_term(std::string_view term) {
  if (term.size() <= 2) return false;
  for (std::size_t pos = 0; pos < term.size();) {
    const auto byte = static_cast<unsigned char>(term[pos]);
    if (byte < 0x80) {
      if (byte >= 'A' && byte <= 'Z') return true;
      ++pos;
      continue;
    }
    const text::Decoded d = text::decode_at(term, pos);
    if (text::is_uppercase(d.scalar)) return true;
    pos += d.length;
  }
  return false;
}

std::optional<detail::VocabularyMatch> detail::best_vocabulary_match(const Vocabulary& vocabulary,
                                                                     std::string_view key,
                                                                     std::size_t window) {
  return VocabularyIndex(vocabulary).best(key, window);
}

std::string apply_vocabulary(std::string_view line, const Vocabulary& vocabulary,
                             std::set<std::string>& applied_terms) {
  std::string storage;
  line = detail::valid_utf8(line, storage);
  const std::vector<std::string_view> words = text::split_whitespace(line);
  if (words.empty()) return std::string(line);
  const std::size_t n = words.size();

  // normalize_word drops spaces, so a window's key is its words' keys run together.
  std::vector<std::string> normalized_words;
  normalized_words.reserve(n);
  for (std::string_view word : words) normalized_words.push_back(normalize_word(word));

  std::vector<std::string> out(words.begin(), words.end());
  std::vector<bool> used(n, false);
  const VocabularyIndex index(vocabulary);
  std::string key;
  for (std::size_t k = 3; k >= 1; --k) {
    if (k > n) continue;
    for (std::size_t p = 0; p + k <= n; ++p) {
      if (std::any_of(used.begin() + static_cast<std::ptrdiff_t>(p),
                      used.begin() + static_cast<std::ptrdiff_t>(p + k), [](bool u) { return u; })) {
        continue;
      }
      key.clear();
      for (std::size_t j = p; j < p + k; ++j) key += normalized_words[j];
      if (key.size() < 3) continue;
      const auto match = index.best(key, k);
      if (!match) continue;
      if (k >= 2 && vocabulary.word_counts[match->index] < k &&
          keep_for_smaller_window(index, vocabulary, normalized_words, p, k, *match)) {
        continue;
      }
      std::string joined(words[p]);
      for (std::size_t j = p + 1; j < p + k; ++j) {
        joined += ' ';
        joined += words[j];
      }
      const std::string& term = vocabulary.terms[match->index];
      // An e-mail term only replaces a run that itself holds an "@".
      if (term.find('@') != std::string::npos && joined.find('@') == std::string::npos) continue;

      const std::string_view last = words[p + k - 1];
      const std::string_view suffix =
          last.substr(detail::trailing_run_start(last, detail::is_vocabulary_punctuation));
      std::string replacement = term;
      if (!suffix.empty() && !term.ends_with(suffix)) replacement += suffix;
      if (replacement != joined) applied_terms.insert(term);

      out[p] = std::move(replacement);
      for (std::size_t j = p; j < p + k; ++j) {
        if (j > p) out[j].clear();
        used[j] = true;
      }
    }
  }

  std::string result;
  result.reserve(line.size() + 16);
  for (const std::string& piece : out) {
    if (!piece.empty()) detail::append_word(result, piece);
  }
  return result;
}

namespace {

struct CasedTerm {
  std::string lower;
  std::string_view term;
};

// The cased terms by lower-case form; the first term in list order wins for each form.
using CasedTermMap = std::unordered_map<std::string_view, std::string_view>;

std::string case_line(std::string_view line, const CasedTermMap& by_lower) {
  const std::vector<std::string_view> words = text::split_whitespace(line);
  if (words.size() < 2) return std::string(line);
  std::string out;
  out.reserve(line.size());
  std::string pair;
  std::string lower;
  std::size_t i = 0;
  while (i < words.size()) {
    if (i + 1 < words.size()) {
      // The pair is lower-cased as one text (the final-sigma rule sees the joined word).
      pair.assign(words[i]);
      pair += words[i + 1];
      if (detail::is_ascii(pair)) {
        lower.resize(pair.size());
        for (std::size_t b = 0; b < pair.size(); ++b) lower[b] = detail::ascii_lower_char(pair[b]);
      } else {
        lower = text::to_lower(pair);
      }
      const auto found = by_lower.find(lower);
      if (found != by_lower.end()) {
        detail::append_word(out, found->second);
        i += 2;
        continue;
      }
    }
    detail::append_word(out, words[i]);
    ++i;
  }
  return out;
}

}  // namespace

std::string apply_term_casing(std::string_view text, const std::vector<std::string>& terms) {
  std::string storage;
  text = detail::valid_utf8(text, storage);
  if (terms.empty()) return std::string(text);
  std::vector<CasedTerm> cased;
  for (const std::string& term : terms) {
    if (detail::is_cased_term(term)) cased.push_back(CasedTerm{detail::lower_full(term), term});
  }
  if (cased.empty()) return std::string(text);
  CasedTermMap by_lower;
  by_lower.reserve(cased.size());
  for (const CasedTerm& entry : cased) by_lower.emplace(entry.lower, entry.term);
  return detail::map_lines(text, [&](std::string_view line) { return case_line(line, by_lower); });
}

}  // namespace quillo::formatting
