// Ambiguity candidates: words of the formatted text that may have been misheard (homophones,
// number words that may stand for digits, low-confidence words close to a vocabulary term).
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "formatting/detail.hpp"
#include "formatting/edit_distance.hpp"
#include "formatting/formatting.hpp"
#include "formatting/line_passes.hpp"
#include "formatting/word_tables.hpp"
#include "text/text.hpp"

namespace quillo::formatting {
namespace {

// Words below this confidence are examined even when they are not known homophones.
constexpr double CONFIDENCE_THRESHOLD = 0.85;

using HomophoneMap = std::unordered_map<std::string_view, std::vector<std::string>>;

// Each member maps to the other members of its group; a word in several groups keeps the
// entry of the last one.
const HomophoneMap& homophone_map() {
  static const HomophoneMap map = [] {
    HomophoneMap built;
    for (const HomophoneGroup& group : HOMOPHONE_GROUPS) {
      for (std::string_view member : group.members()) {
        std::vector<std::string> others;
        for (std::string_view other : group.members()) {
          if (other != member) others.emplace_back(other);
        }
        built[member] = std::move(others);
      }
    }
    return built;
  }();
  return map;
}

bool is_known_homophone(std::string_view key) {
  static const std::unordered_set<std::string_view> known(KNOWN_HOMOPHONES.begin(), KNOWN_HOMOPHONES.end());
  return known.contains(key);
}

const std::vector<std::string>* lookup_homophones(std::string_view lower_word) {
  const HomophoneMap& map = homophone_map();
  const auto found = map.find(lower_word);
  return found == map.end() ? nullptr : &found->second;
}

std::string_view number_digit(std::string_view key) {
  for (const NumberWordDigit& entry : NUMBER_WORD_DIGITS) {
    if (entry.word == key) return entry.digit;
  }
  return {};
}

// The neighbours that make a number word a number. The confident path leaves two units out
// and admits three more quantity words.
bool numeric_context(std::string_view prev, std::string_view next, bool confident) {
  if (contains(NUMBERED_NOUNS, prev)) return true;
  if (contains(NUMBER_UNITS, next) && !(confident && (next == "percent" || next == "milliseconds")))
    return true;
  if (contains(QUANTITY_WORDS, prev)) return true;
  return confident && (prev == "up" || prev == "than" || prev == "limit");
}

// True when the text contains no ASCII space.
bool is_single_word(std::string_view text) { return text.find(' ') == std::string_view::npos; }

std::vector<std::string> single_words(const std::vector<std::string>& words, std::string_view suffix = {}) {
  std::vector<std::string> out;
  for (const std::string& word : words) {
    if (is_single_word(word)) out.push_back(word + std::string(suffix));
  }
  return out;
}

// Homophones of the word, or of its stem for an inflected word without an entry of its own.
std::vector<std::string> homophone_candidates(std::string_view key, std::string_view prev,
                                              std::string_view next) {
  if (const auto* alternatives = lookup_homophones(key)) {
    std::vector<std::string> out = single_words(*alternatives);
    const std::string_view digit = number_digit(key);
    if (!digit.empty() && numeric_context(prev, next, false) &&
        std::find(out.begin(), out.end(), digit) == out.end()) {
      out.emplace_back(digit);
    }
    return out;
  }
  for (std::string_view suffix : INFLECTION_SUFFIXES) {
    if (!key.ends_with(suffix) || key.size() - suffix.size() <= 2) continue;
    const auto* alternatives = lookup_homophones(key.substr(0, key.size() - suffix.size()));
    if (!alternatives) continue;
    std::vector<std::string> out = single_words(*alternatives, suffix);
    if (!out.empty()) return out;
  }
  return {};
}

// A value below the threshold, or not a number, counts as heard with low confidence.
bool is_low(double confidence) { return std::isnan(confidence) || confidence < CONFIDENCE_THRESHOLD; }

// The smaller of two confidences; a value that is not a number gives way to any number.
double min_confidence(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

// The vocabulary in the forms the near-term check compares: lower case, and its key.
struct LoweredTerm {
  std::string lower;
  std::string key;
  detail::KeySignature signature;
};

}  // namespace

const std::vector<std::string>* detail::homophone_alternatives(std::string_view word) {
  return lookup_homophones(detail::lower_full(word));
}

std::string_view detail::strip_trailing_ascii_punctuation(std::string_view word) {
  std::size_t end = word.size();
  while (end > 0 && detail::is_ascii_punctuation(static_cast<unsigned char>(word[end - 1]))) --end;
  return word.substr(0, end);
}

AmbiguityReport collect_ambiguity_candidates(std::string_view text, const std::vector<SpeechWord>& words,
                                             const std::vector<std::string>& terms) {
  AmbiguityReport report;
  std::string storage;
  text = detail::valid_utf8(text, storage);
  const std::vector<std::string_view> tokens = text::split_whitespace(text);
  const std::size_t n = tokens.size();
  std::vector<std::string> keys;
  keys.reserve(n);
  for (std::string_view token : tokens)
    keys.push_back(detail::lower_full(detail::strip_trailing_ascii_punctuation(token)));

  // Confidences by lower-cased speech word, for when the word counts differ.
  std::unordered_map<std::string, double> by_text;
  if (words.size() != n) {
    for (const SpeechWord& word : words) {
      const auto [it, inserted] = by_text.emplace(detail::lower_full(word.text), word.confidence);
      if (!inserted) it->second = min_confidence(it->second, word.confidence);
    }
  }

  std::vector<LoweredTerm> lowered_terms;  // built on the first low-confidence word
  bool terms_ready = false;

  for (std::size_t i = 0; i < n; ++i) {
    const std::string& key = keys[i];
    const std::string_view prev = i > 0 ? std::string_view(keys[i - 1]) : std::string_view();
    const std::string_view next = i + 1 < n ? std::string_view(keys[i + 1]) : std::string_view();
    double confidence = 1.0;
    if (words.size() == n) {
      confidence = words[i].confidence;
    } else if (const auto found = by_text.find(key); found != by_text.end()) {
      confidence = found->second;
    }
    const bool low = is_low(confidence);
    const auto add = [&](std::vector<std::string> alternatives) {
      report.candidates.push_back(
          CorrectionCandidate{i, std::string(tokens[i]), std::move(alternatives), confidence});
    };

    if (!is_known_homophone(key) && !low) {
      const std::string_view digit = number_digit(key);
      if (!digit.empty() && numeric_context(prev, next, true)) add({std::string(digit)});
      continue;
    }

    if (std::vector<std::string> alternatives = homophone_candidates(key, prev, next);
        !alternatives.empty()) {
      add(std::move(alternatives));
    }

    if (!low) continue;
    if (!terms_ready) {
      lowered_terms.reserve(terms.size());
      for (const std::string& term : terms) {
        std::string lower = detail::lower_full(term);
        std::string term_key = normalize_word(lower);
        const detail::KeySignature signature = detail::signature_of(term_key);
        lowered_terms.push_back(LoweredTerm{std::move(lower), std::move(term_key), signature});
      }
      terms_ready = true;
    }
    const std::string spoken = normalize_word(key);
    const detail::KeySignature spoken_signature = detail::signature_of(spoken);
    std::vector<std::string> near;
    for (std::size_t t = 0; t < terms.size(); ++t) {
      const LoweredTerm& term = lowered_terms[t];
      if (term.lower == key) continue;
      const std::size_t allowed = term.key.size() < 10 ? 1 : 2;
      if (detail::exceeds(spoken_signature, term.signature, allowed)) continue;
      if (detail::levenshtein(spoken, term.key) <= allowed) near.push_back(terms[t]);
    }
    if (!near.empty()) add(std::move(near));
  }
  report.score = static_cast<std::int32_t>(report.candidates.size());
  return report;
}

}  // namespace quillo::formatting
