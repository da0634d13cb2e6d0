// Hesitation words: "um" and "uh" dropped, with the comma and capital around them repaired.
#include <string>
#include <vector>

#include "formatting/formatting.hpp"
#include "formatting/pass_utils.hpp"
#include "text/text.hpp"

namespace quillo::formatting {
namespace {

// True when the piece, lower-cased with the full mapping and stripped of its trailing
// ",.:;!?", is "um" or "uh".
bool is_filler(std::string_view piece) {
  constexpr std::string_view marks = ",.:;!?";
  if (detail::is_ascii(piece)) {
    const std::string_view core = detail::strip_trailing(piece, marks);
    return core.size() == 2 && detail::ascii_lower_char(core[0]) == 'u' &&
           (detail::ascii_lower_char(core[1]) == 'm' || detail::ascii_lower_char(core[1]) == 'h');
  }
  const std::string lowered = text::to_lower(piece);
  const std::string_view core = detail::strip_trailing(lowered, marks);
  return core == "um" || core == "uh";
}

bool starts_with_lowercase_letter(std::string_view piece) {
  const text::Decoded d = text::decode_at(piece, 0);
  return d.scalar < 0x80 ? detail::is_ascii_lower(static_cast<char>(d.scalar)) : text::is_lowercase(d.scalar);
}

}  // namespace

std::string remove_fillers(std::string_view input) {
  std::string storage;
  const std::string_view valid = detail::valid_utf8(input, storage);

  // Pieces between U+0020 spaces; other white space stays inside them.
  std::vector<std::string_view> pieces;
  for (std::size_t pos = 0; pos <= valid.size();) {
    std::size_t space = valid.find(' ', pos);
    if (space == std::string_view::npos) space = valid.size();
    if (space > pos) pieces.push_back(valid.substr(pos, space - pos));
    pos = space + 1;
  }

  std::vector<std::string> output;
  output.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    if (!is_filler(piece)) {
      output.emplace_back(piece);
      continue;
    }
    const bool has_next = i + 1 < pieces.size();

    // "I, um, think" -> "I think": the comma before the filler goes when a lower-case word follows.
    if (piece.back() == ',' && has_next && starts_with_lowercase_letter(pieces[i + 1]) && !output.empty() &&
        output.back().ends_with(',')) {
      output.back().pop_back();
    }

    // A filler that starts a sentence hands its capital to the next word, which is taken as it is.
    const bool starts_sentence = output.empty() || detail::ends_with_any(output.back(), ".!?");
    if (starts_sentence && has_next) {
      output.push_back(capitalize_first(pieces[i + 1]));
      ++i;
    }
  }

  std::string out;
  out.reserve(valid.size());
  for (const std::string& word : output) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

}  // namespace quillo::formatting
