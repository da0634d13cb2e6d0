// Context terms (proper names and mixed-case words a recogniser would likely get wrong) and
// e-mail addresses, drawn from the text around the focused field.
#include <array>
#include <unordered_set>

#include "context/context.hpp"
#include "text/text.hpp"

namespace quillo::context {

namespace {

constexpr std::size_t max_terms = 30;

// Entries must be in lower case, because they are compared with lower-cased words. The array size
// has to follow the number of entries: too small does not compile, too large adds empty entries.
constexpr std::array<std::string_view, 69> stop_word_list = {
    "new",     "tab",    "untitled", "google",  "chrome", "firefox", "mozilla",  "safari",   "microsoft",
    "edge",    "the",    "and",      "for",     "with",   "from",    "this",     "that",     "reply",
    "forward", "send",   "delete",   "cancel",  "save",   "edit",    "file",     "view",     "help",
    "tools",   "window", "menu",     "close",   "open",   "print",   "copy",     "paste",    "cut",
    "undo",    "redo",   "select",   "all",     "none",   "inbox",   "sent",     "draft",    "drafts",
    "trash",   "spam",   "archive",  "home",    "back",   "next",    "previous", "search",   "settings",
    "options", "about",  "more",     "less",    "show",   "hide",    "expand",   "collapse", "loading",
    "please",  "wait",   "error",    "warning", "info",   "success",
};

bool is_ascii_alpha(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
// ASCII is decided without a Unicode lookup. 0xAA is the lowest non-ASCII letter and 0xB2, used in
// is_alnum, the lowest non-ASCII numeric character, so nothing below them needs one.
bool is_letter(char32_t c) { return is_ascii_alpha(c) || (c >= 0xAA && text::is_alphabetic(c)); }
bool is_alnum(char32_t c) { return is_letter(c) || is_ascii_digit(c) || (c >= 0xB2 && text::is_numeric(c)); }
bool is_upper(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= 0x80 && text::is_uppercase(c)); }
bool is_word_char(char32_t c) { return is_alnum(c) || c == U'\'' || c == U'-'; }

// Offset and length are in bytes and relative to the view given to scalars_of: those of a token
// count from the token's start, not from the whole text's.
struct Scalar {
  char32_t c;
  std::size_t offset;
  std::size_t length;
};

std::vector<Scalar> scalars_of(std::string_view s) {
  std::vector<Scalar> out;
  text::for_each_scalar(s, [&](char32_t c, std::size_t offset, std::size_t length) {
    out.push_back({c, offset, length});
  });
  return out;
}

// Lower-cased words seen capitalised in mid-sentence (not after sentence punctuation).
std::unordered_set<std::string> capitalised_words(std::string_view text, const std::vector<Scalar>& chars) {
  std::unordered_set<std::string> capitalised;
  for (std::size_t i = 0; i < chars.size();) {
    if (!is_letter(chars[i].c)) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < chars.size() && is_word_char(chars[end].c)) ++end;
    const std::size_t from = chars[i].offset;
    const std::size_t to = end < chars.size() ? chars[end].offset : text.size();
    bool mid_sentence = false;
    if (i > 0) {
      // Looks back over whitespace, line breaks included, to the last visible character. In "We
      // saw Lisbon. Trains left" Lisbon follows "w" and counts, while Trains follows a full stop
      // and does not. A word with nothing before it does not count either.
      std::size_t j = i;
      while (j > 0 && text::is_whitespace(chars[j - 1].c)) --j;
      if (j > 0) {
        const char32_t before = chars[j - 1].c;
        mid_sentence = before != U'!' && before != U'.' && before != U':' && before != U';' && before != U'?';
      }
    }
    // The minimum is three bytes, not three characters, so a two-letter word with one accented
    // letter can pass.
    if (to - from >= 3 && is_upper(chars[i].c) && mid_sentence) {
      capitalised.insert(text::to_lower(text.substr(from, to - from)));
    }
    i = end;
  }
  return capitalised;
}

// Tokens split at every character that is neither alphanumeric nor a hyphen nor an apostrophe,
// trimmed of non-alphanumeric characters at both ends.
std::vector<std::string_view> tokens_of(std::string_view text, const std::vector<Scalar>& chars) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i <= chars.size()) {
    std::size_t end = i;
    while (end < chars.size() && is_word_char(chars[end].c)) ++end;
    std::size_t first = i;
    std::size_t last = end;
    while (first < last && !is_alnum(chars[first].c)) ++first;
    while (last > first && !is_alnum(chars[last - 1].c)) --last;
    // Neighbouring separators give an empty run, and a lone hyphen or apostrophe is trimmed away;
    // neither becomes a token.
    if (first < last) {
      const std::size_t from = chars[first].offset;
      const std::size_t to = chars[last - 1].offset + chars[last - 1].length;
      tokens.push_back(text.substr(from, to - from));
    }
    i = end + 1;
  }
  return tokens;
}

}  // namespace

// Takes a token if it has a capital after its first character, or if it starts with one and the
// same word was seen capitalised in mid-sentence anywhere in the text. A name that opens one
// sentence is thus accepted when another sentence confirms it.
std::vector<std::string> extract_context_terms(std::string_view text) {
  const std::unordered_set<std::string_view> stop_words(stop_word_list.begin(), stop_word_list.end());
  const auto chars = scalars_of(text);
  const auto capitalised = capitalised_words(text, chars);

  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  for (const std::string_view token : tokens_of(text, chars)) {
    // Both limits are in bytes. The lower one also ensures that token_chars[0] exists below.
    if (token.size() < 3 || token.size() > 50) continue;
    const auto token_chars = scalars_of(token);
    bool inner_upper = false;
    for (std::size_t k = 1; k < token_chars.size(); ++k)
      inner_upper = inner_upper || is_upper(token_chars[k].c);
    const std::string lower = text::to_lower(token);
    const bool candidate = inner_upper || (is_upper(token_chars[0].c) && capitalised.contains(lower));
    if (!candidate) continue;
    if (stop_words.contains(lower)) continue;
    bool all_upper = true;
    for (const auto& s : token_chars) all_upper = all_upper && is_upper(s.c);
    // Drops three-letter abbreviations such as "PDF". Longer ones such as "HTML" go on: their
    // one-letter parts are too short, and the whole word is added after the loop.
    if (token.size() == 3 && all_upper) continue;

    // Parts begin at every capital after the first character: "GitHub" -> "Git", "Hub".
    std::vector<std::string_view> parts;
    std::size_t part_start = 0;
    for (std::size_t k = 1; k < token_chars.size(); ++k) {
      if (!is_upper(token_chars[k].c)) continue;
      // The part ends just before this capital, which opens the next one; the last part is added
      // after the loop.
      parts.push_back(token.substr(part_start, token_chars[k].offset - part_start));
      part_start = token_chars[k].offset;
    }
    parts.push_back(token.substr(part_start));
    for (const std::string_view part : parts) {
      if (part.size() < 3) continue;
      std::string part_lower = text::to_lower(part);
      if (stop_words.contains(part_lower)) continue;
      // Duplicates are found without regard to case, and the spelling met first is the one kept.
      if (seen.insert(std::move(part_lower)).second) terms.emplace_back(part);
    }
    // An unsplit token is its own only part and was handled in the loop, so the whole is added
    // only after a split. "eBook" gives "Book" and then "eBook", as "e" is too short.
    if (parts.size() >= 2 && seen.insert(lower).second) terms.emplace_back(token);
  }
  // The cut comes last and keeps the earliest terms, so it can separate a word's parts from the
  // whole word.
  if (terms.size() > max_terms) terms.resize(max_terms);
  return terms;
}

// Works on words between whitespace and strips surrounding punctuation such as angle brackets,
// quotes and commas. Results are lower-cased, free of duplicates and in the order of first
// appearance.
std::vector<std::string> extract_email_addresses(std::string_view text) {
  const auto kept = [](char32_t c) {
    return is_alnum(c) || c == U'+' || c == U'-' || c == U'.' || c == U'@' || c == U'_';
  };
  std::vector<std::string> addresses;
  std::unordered_set<std::string> seen;
  for (const std::string_view word : text::split_whitespace(text)) {
    const auto chars = scalars_of(word);
    std::size_t first = 0;
    std::size_t last = chars.size();
    while (first < last && !kept(chars[first].c)) ++first;
    while (last > first && !kept(chars[last - 1].c)) --last;
    if (first == last) continue;
    const std::size_t from = chars[first].offset;
    const std::string_view trimmed =
        word.substr(from, chars[last - 1].offset + chars[last - 1].length - from);
    const std::size_t at = trimmed.find('@');
    // Something must stand before the first @, so a handle that begins with it is not taken.
    if (at == std::string_view::npos || at == 0) continue;
    const std::string_view domain = trimmed.substr(at + 1);
    // The part after the @ needs a dot and at least three bytes: "b.c" passes, "bc" does not.
    if (domain.find('.') == std::string_view::npos || domain.size() < 3) continue;
    std::string lower = text::to_lower(trimmed);
    if (seen.insert(lower).second) addresses.push_back(std::move(lower));
  }
  return addresses;
}

}  // namespace quillo::context
