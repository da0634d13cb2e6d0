// Homophone correction: settles ambiguity candidates of nine common families by their neighbours.
#include "formatting/detail.hpp"
#include "formatting/formatting.hpp"
#include "formatting/line_passes.hpp"
#include "formatting/word_tables.hpp"
#include "text/text.hpp"

namespace quillo::formatting {
namespace {

// A token as the rules compare it: lower case, trailing ASCII punctuation removed.
std::string rule_form(std::string_view token) {
  // The result is copied into a new string because the lowered one ends with this function.
  // Apostrophes inside a word stay, so "You're," becomes "you're"; a leading quote stays too and
  // keeps the token from matching a family.
  const std::string lower = detail::lower_full(token);
  return std::string(detail::strip_trailing_ascii_punctuation(lower));
}

bool is_word_in(std::string_view word, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (w == word) return true;
  }
  return false;
}

// True when the token's first letter (of any script; digits and punctuation skipped) is upper case.
bool starts_upper_case(std::string_view token) {
  // The walk is not stopped at the first letter, so this flag makes later letters count for
  // nothing. A token without letters, such as "42", yields false.
  bool found = false;
  bool upper = false;
  text::for_each_scalar(token, [&](char32_t c, std::size_t, std::size_t) {
    if (found || !text::is_alphabetic(c)) return;
    found = true;
    upper = (c >= U'A' && c <= U'Z') || text::is_uppercase(c);
  });
  return upper;
}

std::string capitalize(std::string_view word) {
  // There is no first character to decode in an empty word.
  if (word.empty()) return {};
  const text::Decoded first = text::decode_at(word, 0);
  std::string out = text::upper_char(first.scalar);
  out += word.substr(first.length);
  return out;
}

// The comparison is exact, so a candidate spelled "They're" does not match the target "they're".
bool has_candidate(const std::vector<std::string>& candidates, std::string_view word) {
  for (const std::string& candidate : candidates) {
    if (candidate == word) return true;
  }
  return false;
}

}  // namespace

// Expects the word and its neighbours as rule_form returns them; a missing neighbour is an empty
// string. No value means undecided, whereas a value equal to the word confirms it. Each family
// returns from its own branch, so at most one family is tried.
std::optional<std::string> detail::resolve_homophone(std::string_view word, std::string_view prev,
                                                     std::string_view next,
                                                     const std::vector<std::string>& candidates) {
  // The first step whose context holds and whose target is a candidate settles the word.
  const auto target = [&](bool context, std::string_view result) -> std::optional<std::string> {
    // A matching context is not enough: "to many" stays undecided if "too" is not among the
    // candidates.
    if (context && has_candidate(candidates, result)) return std::string(result);
    return std::nullopt;
  };
  std::optional<std::string> result;
  if (is_word_in(word, {"to", "too", "two"})) {
    return target(contains(DEGREE, next), "too");
  }
  if (is_word_in(word, {"its", "it's"})) {
    return target(contains(ITS_NEXT, next), "it's");
  }
  if (is_word_in(word, {"your", "you're"})) {
    return target(contains(YOURE_NEXT, next), "you're");
  }
  if (is_word_in(word, {"their", "there", "they're"})) {
    if ((result = target(contains(THEYRE_NEXT, next), "they're"))) return result;
    if ((result = target(contains(THERE_PREV, prev), "there"))) return result;
    // "their is" gives "there" if that is a candidate. A word that is already "there" is confirmed
    // without asking the candidates, since nothing changes.
    if (is_word_in(next, {"is", "are", "was", "were"})) {
      if (word == "there") return std::string("there");
      return target(true, "there");
    }
    return std::nullopt;
  }
  if (is_word_in(word, {"were", "we're"})) {
    if ((result = target(contains(WERE_NEXT, next), "we're"))) return result;
    return target(contains(WERE_PREV, prev), "were");
  }
  if (is_word_in(word, {"whose", "who's"})) {
    return target(contains(WHOS_NEXT, next), "who's");
  }
  if (is_word_in(word, {"than", "then"})) {
    if ((result = target(contains(COMPARATIVES, prev), "than"))) return result;
    return target(contains(THEN_PREV, prev), "then");
  }
  if (is_word_in(word, {"know", "no"})) {
    if ((result = target(contains(KNOW_PREV, prev), "know"))) return result;
    if ((result = target(contains(KNOW_NEXT, next), "know"))) return result;
    return target(contains(NO_NEXT, next), "no");
  }
  if (is_word_in(word, {"write", "right"})) {
    if ((result = target(contains(WRITE_NEXT, next), "write"))) return result;
    // A preceding "to" signals the verb even when the following word is not listed: "to right
    // emails" gives "write".
    if ((result = target(prev == "to", "write"))) return result;
    return target(contains(RIGHT_NEXT, next), "right");
  }
  return std::nullopt;
}

HomophoneOutcome fix_homophones(std::string_view text, const std::vector<CorrectionCandidate>& candidates) {
  HomophoneOutcome outcome;
  // Must outlive the tokens, which are views into the text and point into this string when the
  // input had to be repaired.
  std::string storage;
  text = detail::valid_utf8(text, storage);
  const std::vector<std::string_view> tokens = text::split_whitespace(text);
  const std::size_t n = tokens.size();

  // Every candidate is judged against the tokens as they came in.
  struct Settled {
    std::size_t position;
    std::string result;
  };
  std::vector<Settled> settled;
  for (const CorrectionCandidate& candidate : candidates) {
    // A position past the last token is reported as unresolved, not dropped, and never used as an
    // index.
    if (candidate.position >= n) {
      outcome.unresolved.push_back(candidate);
      continue;
    }
    const std::size_t i = candidate.position;
    // The word comes from the candidate itself; only its neighbours are read from the tokens.
    const std::string word = rule_form(candidate.original);
    const std::string prev = i > 0 ? rule_form(tokens[i - 1]) : std::string();
    const std::string next = i + 1 < n ? rule_form(tokens[i + 1]) : std::string();
    std::optional<std::string> result = detail::resolve_homophone(word, prev, next, candidate.candidates);
    if (!result) {
      // A result equal to the word falls through both branches: it is neither a correction nor
      // unresolved.
      outcome.unresolved.push_back(candidate);
    } else if (*result != word) {
      // The result is copied here before the next line moves it away, so these two lines can't be
      // swapped.
      outcome.corrections.push_back(HomophoneCorrection{candidate.original, *result});
      settled.push_back(Settled{i, std::move(*result)});
    }
  }

  std::vector<std::string> corrected(tokens.begin(), tokens.end());
  for (const Settled& pair : settled) {
    std::string& token = corrected[pair.position];
    // Copied out before the token is overwritten. For "Their," the suffix is "," and the new token
    // becomes "There,".
    const std::string suffix(token.substr(detail::strip_trailing_ascii_punctuation(token).size()));
    // Only the first letter's case is carried over, so "THEIR" becomes "There".
    std::string replacement = starts_upper_case(token) ? capitalize(pair.result) : pair.result;
    token = std::move(replacement) + suffix;
  }
  // Tokens are joined by single spaces, so the original spacing and line breaks are not kept.
  for (const std::string& token : corrected) detail::append_word(outcome.text, token);
  return outcome;
}

}  // namespace quillo::formatting
