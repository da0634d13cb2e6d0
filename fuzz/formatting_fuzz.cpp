// The whole local pass order over one transcript, with a vocabulary and snippets taken from the
// input. Parts (cut at 0x1F): the transcript; one byte choosing language, style and confidence;
// vocabulary terms up to an empty part; then snippet trigger and replacement pairs. Every pass
// gives valid UTF-8 for valid UTF-8.
#include <set>
#include <string>
#include <vector>

#include "formatting/formatting.hpp"
#include "fuzz_input.hpp"
#include "text/text.hpp"

using namespace quillo;
using namespace quillo::formatting;

namespace {

// Runs `pass` on each line without its newline and puts the newlines back, so n newlines give n +
// 1 calls: "a\nb\n" calls it with "a", "b" and "". Empty text still gets one call.
template <class Pass>
std::string per_line(std::string_view text, bool drop_carriage_return, Pass&& pass) {
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Takes off one '\r' that is not put back, so "a\r\n" comes out as "a\n" even when the pass
    // changes nothing.
    if (drop_carriage_return && line.ends_with('\r')) line.remove_suffix(1);
    out += pass(line);
    if (end == std::string_view::npos) return out;
    out += '\n';
    start = end + 1;
  }
}

// With invalid input the passes still run, but their output is not judged.
void check(const std::string& text, bool valid_input, const char* pass) {
  if (valid_input) fuzz::require(text::is_valid_utf8(text), pass);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;  // a dictation is far shorter; longer inputs only slow the search
  const auto parts = fuzz::parts(fuzz::as_text(data, size));
  // `fuzz::parts` gives at least one part even for empty input, so index 0 exists.
  std::string text(parts[0]);
  // Bit 0 set means not English, bits 1 and 2 pick the style, and the higher bits shift the low
  // confidences. A missing byte counts as 0: English with no style.
  const unsigned char choice =
      parts.size() > 1 && !parts[1].empty() ? static_cast<unsigned char>(parts[1][0]) : 0;
  std::vector<std::string> terms;
  std::vector<Snippet> snippets;
  std::size_t i = 2;
  for (; i < parts.size() && !parts[i].empty(); ++i) terms.emplace_back(parts[i]);
  // The extra step passes the empty part that ends the terms; without one, `i` is already past the
  // end and there are no snippets. A trigger with no replacement after it is dropped.
  for (++i; i + 1 < parts.size(); i += 2) {
    snippets.push_back(Snippet{normalize_word(parts[i]), text::split_whitespace(parts[i]).size(),
                               std::string(parts[i + 1]), true});
  }
  // Taken before any pass changes the text. Terms and replacements count because passes can write
  // them into it; triggers do not, so the checks stay on for a trigger that is not UTF-8.
  bool valid = text::is_valid_utf8(text);
  for (const auto& t : terms) valid = valid && text::is_valid_utf8(t);
  for (const auto& s : snippets) valid = valid && text::is_valid_utf8(s.replacement);

  const bool english = (choice & 1) == 0;
  const Vocabulary vocabulary = new_vocabulary(terms);
  SnippetSet snippet_set;
  build_snippet_set(snippet_set, snippets);
  std::set<std::string> applied_terms;
  bool snippet_applied = false;

  if (english) text = remove_fillers(text);
  check(text, valid, "remove_fillers");
  text = apply_voice_commands(text);
  check(text, valid, "apply_voice_commands");
  text = format_list(text);
  check(text, valid, "format_list");
  if (english) text = add_question_marks(text);
  check(text, valid, "add_question_marks");
  if (!vocabulary.terms.empty()) {
    text = per_line(text, false,
                    [&](std::string_view line) { return apply_vocabulary(line, vocabulary, applied_terms); });
  }
  check(text, valid, "apply_vocabulary");
  if (english) text = expand_informal_contractions(text);
  check(text, valid, "expand_informal_contractions");
  text = apply_term_casing(text, vocabulary.terms);
  check(text, valid, "apply_term_casing");
  text = format_am_pm(text);
  check(text, valid, "format_am_pm");
  text = format_domains(text, terms);
  check(text, valid, "format_domains");
  if (!snippet_set.snippets.empty() && snippet_set.max_word_count > 0) {
    text = per_line(text, true, [&](std::string_view line) {
      return expand_snippets(line, snippet_set, snippet_applied);
    });
  }
  check(text, valid, "expand_snippets");
  // 0 skips the pass and 6 is minimal; a choice of 5 is casual with the English passes off.
  if (choice & 6) {
    text = apply_style_preset(text, (choice & 6) == 2   ? StylePreset::formal
                                    : (choice & 6) == 4 ? StylePreset::casual
                                                        : StylePreset::minimal);
  }
  check(text, valid, "apply_style_preset");

  stt::TurnMeta turn;
  std::vector<SpeechWord> words;
  std::uint64_t at = 0;
  for (std::string_view word : text::split_whitespace(text)) {
    // `words` grows by one each round, so every third word is doubtful: a choice of 0 marks words
    // 0, 3, 6, a choice of 8 words 2, 5, 8.
    const double confidence = ((choice >> 3) + words.size()) % 3 == 0 ? 0.4 : 0.95;
    turn.words.push_back(stt::AaiWord{at, at + 200, std::string(word), confidence});
    words.push_back(SpeechWord{std::string(word), confidence});
    at += 250;
  }
  turn.word_count = static_cast<std::uint32_t>(turn.words.size());
  // The array holds a copy of `turn`, so its words and count must be filled in first.
  const stt::TurnMeta turns[] = {turn};
  (void)score_complexity(text, turns);
  if (english && !words.empty()) {
    // `words` was split from this same final text, so the two agree word for word.
    const AmbiguityReport report = collect_ambiguity_candidates(text, words, vocabulary.terms);
    if (!report.candidates.empty()) {
      const HomophoneOutcome outcome = fix_homophones(text, report.candidates);
      (void)outcome;
    }
  }
  return 0;
}
