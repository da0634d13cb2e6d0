#pragma once
// Plain records of one finished speech turn, as the turn receiver fills them and the
// formatting rules read them. Header-only, no dependencies beyond the standard library.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillo::stt {

// One word of a turn as the speech service sent it.
struct AaiWord {
  std::uint64_t start = 0;  // milliseconds from the start of the session's audio
  std::uint64_t end = 0;    // milliseconds
  std::string text;
  double confidence = 0.0;

  bool operator==(const AaiWord&) const = default;
};

// The figures of one ended turn.
struct TurnMeta {
  std::optional<double> end_of_turn_confidence;
  std::optional<std::uint64_t> max_word_gap_ms;  // largest pause between consecutive words
  std::optional<double> avg_word_confidence;
  std::vector<AaiWord> words;
  std::optional<std::uint32_t> turn_order;
  std::uint32_t word_count = 0;

  bool operator==(const TurnMeta&) const = default;
};

}  // namespace quillo::stt
