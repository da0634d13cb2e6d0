#include "dictation/user_data_passes.hpp"

#include <set>

namespace quillo::dictation {
namespace {

// Calls f(line) for every line feed separated line, the empty last one after a final line feed
// included, and joins the results with line feeds.
template <class F>
std::string map_lines(std::string_view text, F&& f) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    out += f(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    out += '\n';
    start = end + 1;
  }
}

}  // namespace

std::pair<std::string, std::vector<std::string>> vocabulary_pass(const formatting::Vocabulary& vocabulary,
                                                                 std::string_view text) {
  if (vocabulary.terms.empty()) return {std::string(text), {}};
  std::set<std::string> applied;  // ordered by bytes
  std::string corrected = map_lines(
      text, [&](std::string_view line) { return formatting::apply_vocabulary(line, vocabulary, applied); });
  return {std::move(corrected), std::vector<std::string>(applied.begin(), applied.end())};
}

std::pair<std::string, bool> snippet_pass(const formatting::SnippetSet& snippets, std::string_view text) {
  if (snippets.snippets.empty() || snippets.max_word_count == 0) return {std::string(text), false};
  bool expanded = false;
  std::string out = map_lines(
      text, [&](std::string_view line) { return formatting::expand_snippets(line, snippets, expanded); });
  return {std::move(out), expanded};
}

}  // namespace quillo::dictation
