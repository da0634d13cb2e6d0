// Snippet expansion: a spoken trigger phrase becomes its stored replacement text.
#include <algorithm>

#include "formatting/detail.hpp"
#include "formatting/formatting.hpp"
#include "formatting/line_passes.hpp"
#include "text/text.hpp"

namespace quillo::formatting {

// Puts the triggers with the most words first. The sort is stable, so snippets with equal word
// counts keep the order they were given in, and find_snippet then picks the earlier of two with
// the same key.
void build_snippet_set(SnippetSet& set, std::vector<Snippet> snippets) {
  std::stable_sort(snippets.begin(), snippets.end(),
                   [](const Snippet& a, const Snippet& b) { return a.word_count > b.word_count; });
  // Must be read before the move below empties the list. After the sort the front entry has the
  // highest count; disabled snippets count too.
  const std::size_t max_word_count = snippets.empty() ? 0 : snippets.front().word_count;
  set.snippets = std::move(snippets);
  set.max_word_count = max_word_count;
}

// Returns the first enabled match, or null. The word count is compared as well as the key because
// keys are run together: "new line" and "newline" can share a key but differ in n. The pointer
// refers into `snippets`, so it lasts only while that list is unchanged.
const Snippet* detail::find_snippet(const std::vector<Snippet>& snippets, std::string_view key,
                                    std::size_t n) {
  for (const Snippet& snippet : snippets) {
    if (snippet.enabled && snippet.word_count == n && snippet.normalized == key) return &snippet;
  }
  return nullptr;
}

// `applied` is only ever set to true, so one flag can gather the result over several lines. The
// words are views into `line`, which is why `storage` has to live as long as they do.
std::string expand_snippets(std::string_view line, const SnippetSet& set, bool& applied) {
  std::string storage;
  line = detail::valid_utf8(line, storage);
  const std::vector<std::string_view> words = text::split_whitespace(line);
  if (words.empty()) return std::string(line);
  const std::size_t count = words.size();

  // normalize_word drops spaces, so a window's key is its words' keys run together.
  std::vector<std::string> normalized;
  normalized.reserve(count);
  for (std::string_view word : words) normalized.push_back(normalize_word(word));

  std::vector<std::string> pieces(words.begin(), words.end());
  std::vector<bool> consumed(count, false);
  std::string key;
  // Longest windows go first, so a long trigger wins over a shorter one inside it. With 5 words
  // and a maximum of 3, n runs 3, 2, 1. A maximum of 0 skips the loop.
  for (std::size_t n = std::min(set.max_word_count, count); n >= 1; --n) {
    for (std::size_t s = 0; s + n <= count; ++s) {
      if (std::any_of(consumed.begin() + static_cast<std::ptrdiff_t>(s),
                      consumed.begin() + static_cast<std::ptrdiff_t>(s + n), [](bool c) { return c; })) {
        continue;
      }
      key.clear();
      for (std::size_t j = s; j < s + n; ++j) key += normalized[j];
      const Snippet* snippet = detail::find_snippet(set.snippets, key, n);
      if (!snippet) continue;

      // "literal" before a trigger keeps the trigger as spoken and drops the escape word.
      if (s > 0 && !consumed[s - 1] && normalized[s - 1] == "literal") {
        // The trigger's words are consumed without being replaced, otherwise a shorter window
        // could still expand part of them. `applied` stays as it was.
        pieces[s - 1].clear();
        for (std::size_t j = s - 1; j < s + n; ++j) consumed[j] = true;
        continue;
      }

      // Punctuation after the trigger is carried over: "sig," with the replacement "Thanks" gives
      // "Thanks,". A replacement that already ends with the same run does not get it twice.
      const std::string_view last = words[s + n - 1];
      const std::string_view run =
          last.substr(detail::trailing_run_start(last, detail::is_ascii_punctuation));
      std::string inserted = snippet->replacement;
      if (!run.empty() && !inserted.ends_with(run)) inserted += run;
      // The whole replacement sits in the window's first slot. The other slots are emptied, and
      // the join below leaves them out.
      pieces[s] = std::move(inserted);
      for (std::size_t j = s; j < s + n; ++j) {
        if (j > s) pieces[j].clear();
        consumed[j] = true;
      }
      applied = true;
    }
  }

  std::string out;
  out.reserve(line.size() + 16);
  for (const std::string& piece : pieces) {
    if (!piece.empty()) detail::append_word(out, piece);
  }
  return out;
}

}  // namespace quillo::formatting
