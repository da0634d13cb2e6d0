#pragma once
// Edit distance over characters and a cheap lower bound for it, shared by the vocabulary pass
// and the ambiguity candidates (internal to the formatting module; its tests include it too).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillo::formatting::detail {

// Edit distance over decoded characters, with unit costs. Stops early and returns `bound + 1`
// once a whole row exceeds `bound`, so the result is exact whenever it is at most `bound`.
std::size_t bounded_levenshtein(std::u32string_view a, std::u32string_view b, std::size_t bound);

// Edit distance over the characters of two UTF-8 strings (unit costs).
std::size_t levenshtein(std::string_view a, std::string_view b);

// A summary of a key for ruling out terms before the edit distance: its character count, the
// set of its characters and the set of its adjacent character pairs, each set hashed into 64
// bits. One edit changes the count by one, brings in at most one character and at most two
// pairs that the other key lacks; so these differences bound the distance from below (hash
// collisions only make the bound weaker, never wrong).
struct KeySignature {
  std::uint64_t chars_seen = 0;
  std::uint64_t pairs_seen = 0;
  std::size_t chars = 0;
};

KeySignature signature_of(std::string_view key);

// True when `bits` has more than `limit` bits set.
constexpr bool more_bits_than(std::uint64_t bits, std::size_t limit) {
  for (std::size_t i = 0; i < limit && bits != 0; ++i) bits &= bits - 1;
  return bits != 0;
}

// True when the edit distance between the two keys is certainly above `limit`.
inline bool exceeds(const KeySignature& a, const KeySignature& b, std::size_t limit) {
  const std::size_t count_gap = a.chars > b.chars ? a.chars - b.chars : b.chars - a.chars;
  return count_gap > limit || more_bits_than(a.chars_seen & ~b.chars_seen, limit) ||
         more_bits_than(b.chars_seen & ~a.chars_seen, limit) ||
         more_bits_than(a.pairs_seen & ~b.pairs_seen, 2 * limit) ||
         more_bits_than(b.pairs_seen & ~a.pairs_seen, 2 * limit);
}

}  // namespace quillo::formatting::detail
