// Clock times written as one word ("7pm" -> "7 PM"), e-mail addresses and domain names.
#include "formatting/detail.hpp"
#include "formatting/formatting.hpp"
#include "formatting/line_passes.hpp"
#include "formatting/word_tables.hpp"
#include "text/text.hpp"

namespace quillo::formatting {
namespace {

// Lower case and without the dot; ends_with_known_tld checks the dot itself and expects a
// lower-cased core.
constexpr std::string_view known_tlds[] = {"com", "org", "net", "io",   "ai",  "co", "dev",
                                           "app", "me",  "us",  "uk",   "de",  "fr", "ca",
                                           "edu", "gov", "mil", "info", "biz", "xyz"};

// Splits the word after its leading digits and accepts exactly "am" or "pm" in any case as the
// rest. "7pm" becomes "7 PM", but "7pm," and "7:30pm" come back unchanged because their rest is
// "pm," and ":30pm". The number's range is not checked.
std::string am_pm_word(std::string_view word) {
  std::size_t digits = 0;
  while (digits < word.size() && word[digits] >= '0' && word[digits] <= '9') ++digits;
  // Without leading digits, or with nothing after them, there is no suffix to split off.
  if (digits == 0 || digits == word.size()) return std::string(word);
  const std::string_view rest = word.substr(digits);
  const std::string lower = detail::lower_full(rest);
  if (lower != "am" && lower != "pm") return std::string(word);
  std::string out(word.substr(0, digits));
  out += ' ';
  out += text::to_upper(rest);
  return out;
}

// format_am_pm for one line.
std::string format_am_pm_line(std::string_view line) {
  std::string storage;
  line = detail::valid_utf8(line, storage);
  std::string out;
  out.reserve(line.size() + 4);
  for (std::string_view word : text::split_whitespace(line)) detail::append_word(out, am_pm_word(word));
  return out;
}

bool ends_with_known_tld(std::string_view lower_core) {
  for (std::string_view tld : KNOWN_TLDS) {
    // The length test comes first so that the index of the preceding byte cannot wrap around.
    // Requiring a dot there keeps "telecom" from matching "com".
    if (lower_core.size() > tld.size() && lower_core.ends_with(tld) &&
        lower_core[lower_core.size() - tld.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// Separates trailing punctuation from the core and tests for an e-mail address before a domain. A
// word that is neither is returned whole, punctuation included.
std::string domains_word(std::string_view word, const std::vector<std::string>& terms,
                         const std::vector<std::string>& lower_terms) {
  const std::size_t split = detail::trailing_run_start(word, detail::is_trailing_punctuation);
  const std::string_view core = word.substr(0, split);
  const std::string_view trailing = word.substr(split);
  if (detail::looks_like_email(core)) {
    const std::string lower = detail::lower_full(core);
    // The two lists are parallel, so the match on the lower-cased form returns the user's own
    // spelling. With duplicates the first term wins.
    for (std::size_t i = 0; i < lower_terms.size(); ++i) {
      if (lower_terms[i] == lower) return terms[i];
    }
    return std::string(core);
  }
  // The punctuation must be exactly one full stop; a comma or "..." stays. "readme.txt." also
  // keeps its stop, since "txt" is not in the list.
  if (detail::looks_like_domain(core) && trailing == "." && ends_with_known_tld(detail::lower_full(core))) {
    return std::string(core);
  }
  return std::string(word);
}

std::string domains_line(std::string_view line, const std::vector<std::string>& terms,
                         const std::vector<std::string>& lower_terms) {
  std::string out;
  out.reserve(line.size());
  for (std::string_view word : text::split_whitespace(line)) {
    detail::append_word(out, domains_word(word, terms, lower_terms));
  }
  return out;
}

// Keeps the order and every entry, empty ones included, because domains_word uses an index into
// this list to read `terms`.
std::vector<std::string> lower_all(const std::vector<std::string>& terms) {
  std::vector<std::string> lower;
  lower.reserve(terms.size());
  for (const std::string& term : terms) lower.push_back(detail::lower_full(term));
  return lower;
}

}  // namespace

// Initialised at compile time, so code that runs during start-up in another source file can
// already use it.
constinit const WordList KNOWN_TLDS{known_tlds};

// Beyond ASCII this covers the en dash, the em dash, the ellipsis and the curly quotation marks.
bool detail::is_trailing_punctuation(char32_t c) {
  return detail::is_ascii_punctuation(c) || c == 0x2013 || c == 0x2014 || c == 0x2026 ||
         (c >= 0x2018 && c <= 0x201F);
}

// A loose shape test: something before the first "@", then at least 3 bytes with a dot among them,
// as in "a.b".
bool detail::looks_like_email(std::string_view core) {
  const std::size_t at = core.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = core.substr(at + 1);
  return domain.size() >= 3 && domain.find('.') != std::string_view::npos;
}

// Even "3.5" passes, so domains_word also asks for a known ending before it drops anything.
bool detail::looks_like_domain(std::string_view core) {
  return core.find('.') != std::string_view::npos && core.find('@') == std::string_view::npos;
}

std::string format_am_pm(std::string_view text) {
  std::string storage;
  text = detail::valid_utf8(text, storage);
  return detail::map_lines(text, format_am_pm_line);
}

std::string format_domains(std::string_view text, const std::vector<std::string>& terms) {
  std::string storage;
  text = detail::valid_utf8(text, storage);
  // Lower-cased once here rather than again for every line.
  const std::vector<std::string> lower_terms = lower_all(terms);
  return detail::map_lines(text,
                           [&](std::string_view line) { return domains_line(line, terms, lower_terms); });
}

}  // namespace quillo::formatting
