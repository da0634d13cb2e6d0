/*
 * Measures how many single-character edits separate two keys, and condenses a key into a small
 * signature for ruling out distant pairs cheaply. Both public distance functions end in the same
 * two-row table, which abandons the work once the bound is out of reach. The string version
 * decodes UTF-8 first, so an accented letter costs one edit rather than one per byte. Signatures
 * walk characters the same way, which keeps their counts comparable with the distances.
 */
#include "formatting/edit_distance.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "text/text.hpp"

namespace quillo::formatting::detail {
namespace {

// Letters take bits 0 to 25, digits 26 to 35, and other characters share 36 to 63, so the shift in
// signature_of stays below 64.
constexpr unsigned char_bit(char32_t c) {
  if (c >= U'a' && c <= U'z') return static_cast<unsigned>(c - U'a');
  if (c >= U'0' && c <= U'9') return 26 + static_cast<unsigned>(c - U'0');
  return 36 + static_cast<unsigned>(c % 28);
}

// A code point fits in 21 bits, so the packed pair is unique before hashing. Keeping the top 6
// bits of the product gives a bit number from 0 to 63.
constexpr unsigned pair_bit(char32_t first, char32_t second) {
  const std::uint64_t pair = (std::uint64_t{first} << 21) | second;
  return static_cast<unsigned>((pair * 0x9E3779B97F4A7C15ull) >> 58);
}

// Both rows need b.size() + 1 entries. For "cat" and "cut" the rows are 0 1 2 3, then 1 0 1 2,
// then 2 1 1 2, then 3 2 2 1, so the distance is 1.
std::size_t run(std::u32string_view a, std::u32string_view b, std::size_t bound, std::size_t* prev,
                std::size_t* cur) {
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 0; i < a.size(); ++i) {
    cur[0] = i + 1;
    std::size_t row_min = cur[0];
    for (std::size_t j = 0; j < b.size(); ++j) {
      const std::size_t diagonal = prev[j] + (a[i] == b[j] ? 0 : 1);
      cur[j + 1] = std::min({diagonal, cur[j] + 1, prev[j + 1] + 1});
      row_min = std::min(row_min, cur[j + 1]);
    }
    // Later rows are built from this one by adding zero or more, so they can never drop below its
    // minimum.
    if (row_min > bound) return bound + 1;
    // After the swap `prev` is the row just finished, which is why the result is read from it.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace

std::size_t bounded_levenshtein(std::u32string_view a, std::u32string_view b, std::size_t bound) {
  // With an empty side the other length is returned directly, even when it is larger than bound +
  // 1.
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  // Two rows of counters; on the stack for the short keys of everyday words.
  constexpr std::size_t stack_row = 64;
  // The comparison is strict because a row has one entry more than `b` has characters: 63
  // characters fill all 64.
  if (b.size() < stack_row) {
    std::array<std::size_t, stack_row> prev;
    std::array<std::size_t, stack_row> cur;
    return run(a, b, bound, prev.data(), cur.data());
  }
  std::vector<std::size_t> prev(b.size() + 1);
  std::vector<std::size_t> cur(b.size() + 1);
  return run(a, b, bound, prev.data(), cur.data());
}

std::size_t levenshtein(std::string_view a, std::string_view b) {
  const std::u32string a_chars = text::decode(a);
  const std::u32string b_chars = text::decode(b);
  // The distance never exceeds the longer length, so this bound never cuts the calculation short.
  return bounded_levenshtein(a_chars, b_chars, std::max(a_chars.size(), b_chars.size()));
}

KeySignature signature_of(std::string_view key) {
  KeySignature sig;
  char32_t previous = 0;
  for (std::size_t pos = 0; pos < key.size();) {
    const auto byte = static_cast<unsigned char>(key[pos]);
    char32_t c = byte;
    std::size_t length = 1;
    if (byte >= 0x80) {
      const text::Decoded d = text::decode_at(key, pos);
      c = d.scalar;
      length = d.length;
    }
    sig.chars_seen |= std::uint64_t{1} << char_bit(c);
    // The first character has no predecessor and so forms no pair.
    if (sig.chars > 0) sig.pairs_seen |= std::uint64_t{1} << pair_bit(previous, c);
    previous = c;
    ++sig.chars;
    pos += length;
  }
  return sig;
}

}  // namespace quillo::formatting::detail
