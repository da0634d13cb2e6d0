#pragma once
// Small helpers shared by the line- and word-based passes of the formatting rules.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "formatting/pass_utils.hpp"
#include "text/text.hpp"

namespace quillo::formatting::detail {

// Applies `pass` (std::string_view -> std::string) to every piece between line feeds, empty
// pieces included (also the one after a final line feed), and joins the results with "\n".
template <class Pass>
std::string map_lines(std::string_view text, Pass&& pass) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
    out += pass(line);
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// Appends `piece` to `out`, with one space before it unless `out` is empty.
inline void append_word(std::string& out, std::string_view piece) {
  if (!out.empty()) out += ' ';
  out += piece;
}

// The start of the longest run at the end of `word` whose characters all satisfy `pred`
// (word.size() when the word does not end in such a character).
template <class Pred>
std::size_t trailing_run_start(std::string_view word, Pred&& pred) {
  std::size_t run = word.size();
  bool in_run = false;
  text::for_each_scalar(word, [&](char32_t c, std::size_t offset, std::size_t) {
    if (pred(c)) {
      if (!in_run) run = offset;
      in_run = true;
    } else {
      in_run = false;
      run = word.size();
    }
  });
  return run;
}

constexpr bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

}  // namespace quillo::formatting::detail
